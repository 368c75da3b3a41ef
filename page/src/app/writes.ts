// The writing flows that do not rename: copying the selected tracks in list
// order to a destination, and writing the four playback-order test clips.

import { computed, watch, type ComputedRef } from "vue";
import { checkFolderName, cleanPath } from "../rules/names";
import type { CopyResult, Drive, PrepareRequest, TargetVolume } from "../rules/records";
import type { DeviceFlows } from "./devices";
import { chosenDriveChanged, failureFolder, TranslatedError } from "./errors";
import type { LibraryFlows } from "./library";
import type { Joined, OperationFlows } from "./operation";
import type { Root } from "./root";
import { t, tn } from "./texts";

/** Bytes kept free on the target beyond the files, as the copy's own check does. */
const reserveBytes = 1_048_576;
const perFileBytes = 65_536;

/** `base` and `name` joined with the separator the base uses; "尚未选择目标位置" without a base. */
export function joinTarget(base: string, name: string): string {
  if (base === "") return t("尚未选择目标位置");
  const separator = base.includes("\\") ? "\\" : "/";
  return `${base.replace(/[\\/]+$/, "")}${separator}${name}`;
}

/**
 * A name for the next new folder after `name` was used: its number raised
 * ("Mix 2" after "Mix", "Mix 3" after "Mix 2"), the name cut where the
 * number would make it too long; "" (copy into the target itself) only
 * when no such name passes the folder-name rule.
 */
export function nextFolderName(name: string): string {
  const numbered = /^(.*) ([0-9]+)$/su.exec(name);
  const suffix = ` ${numbered === null ? 2 : Number(numbered[2]) + 1}`;
  const base = Array.from(numbered === null ? name : (numbered[1] as string));
  for (let length = base.length; length >= 0; length -= 1) {
    const candidate = base.slice(0, length).join("") + suffix;
    if (checkFolderName(candidate) === "") return candidate;
  }
  return "";
}

/**
 * True when the free space of `drive` can be known: a volume that reports
 * no size (a FAT32 stick through fusefat lists 0 bytes in all) says nothing
 * of its free space, and native code checks what it can.
 */
export function knowsFreeSpace(drive: Drive): boolean {
  return drive.totalBytes > 0;
}

/** The figures of a copy that does not fit its destination drive, in bytes. */
export interface SpaceShort {
  /** What the copy needs: the selected tracks and what is kept free beside them. */
  needed: number;
  selected: number;
  /** Kept free: 1 MiB and 64 KiB a file, as the copy's own check keeps. */
  kept: number;
  available: number;
}

export interface WriteFlows {
  readonly targetDrive: ComputedRef<Drive | null>;
  readonly spaceEnough: ComputedRef<boolean>;
  /**
   * The figures of the space check when the selection does not fit; null
   * when it fits, the free space is unknown, or a write runs.
   */
  readonly spaceShort: ComputedRef<SpaceShort | null>;
  readonly subfolderProblem: ComputedRef<string>;
  readonly testFolderProblem: ComputedRef<string>;
  readonly canCopy: ComputedRef<boolean>;
  readonly canTest: ComputedRef<boolean>;
  readonly copyDestination: ComputedRef<string>;
  readonly testDestination: ComputedRef<string>;
  prepareRequest(): PrepareRequest;
  /** Copies or writes the test clips; with `joined`, shows that running write instead of sending one. */
  runWrite(kind: "prepare" | "diagnose", joined?: Joined): Promise<void>;
}

export function writeFlows(
  root: Root,
  library: LibraryFlows,
  operation: OperationFlows,
  devices: Pick<DeviceFlows, "confirmChosenDrive" | "dropChosenDrive">,
): WriteFlows {
  const { state, host } = root;

  const targetDrive = computed<Drive | null>(() => {
    if (state.identifiedDevice !== null && state.identifiedPath === state.targetPath) return state.identifiedDevice;
    return state.drives.find((drive) => drive.mountPoint === state.targetPath) ?? null;
  });
  // The free space of the newest drive list for the target's mount point,
  // with or without a device key, so that the check and the drop-down agree
  // after every write and refresh; the target's own where the list lacks
  // it; null where it is not known.
  const targetSpace = computed<number | null>(() => {
    const target = targetDrive.value;
    if (target === null) return null;
    const drive = state.drives.find((listed) => listed.mountPoint === target.mountPoint) ?? target;
    return knowsFreeSpace(drive) ? drive.availableBytes : null;
  });
  const spaceShort = computed<SpaceShort | null>(() => {
    const available = targetSpace.value;
    // No verdict on the write that runs: the free space it is using up is no
    // reason against it (a copy taken over after a reload included).
    if (available === null || state.operationKind !== null) return null;
    const selected = library.selectedSize.value;
    const kept = reserveBytes + perFileBytes * library.selected.value.length;
    const needed = selected + kept;
    return available >= needed ? null : { needed, selected, kept, available };
  });
  const spaceEnough = computed(() => spaceShort.value === null);
  // A refusal for want of space says how much there was: it holds while the
  // page knows the same figure.
  root.facts.space = () => String(targetSpace.value);
  const folderProblem = (name: string) => {
    const problem = checkFolderName(name);
    return problem === "" ? "" : tn(problem);
  };
  const subfolderProblem = computed(() => (state.subfolderName === "" ? "" : folderProblem(state.subfolderName)));
  const testFolderProblem = computed(() => (state.placement === "folder" ? folderProblem(state.testFolderName) : ""));
  const writable = () => root.desktop && !state.demo && !root.busy.value && state.targetPath !== "";
  const canCopy = computed(
    () => writable() && library.selected.value.length > 0 && subfolderProblem.value === "" && spaceEnough.value,
  );
  const canTest = computed(() => writable() && testFolderProblem.value === "");
  const copyDestination = computed(() =>
    cleanPath(state.subfolderName !== "" ? joinTarget(state.targetPath, state.subfolderName) : state.targetPath),
  );
  const testDestination = computed(() => {
    if (state.placement === "folder") return cleanPath(joinTarget(state.targetPath, state.testFolderName));
    return state.targetPath === "" ? t("尚未选择目标位置") : cleanPath(state.targetPath);
  });

  // The drive chosen in the list as the destination, as the write carries
  // it; none for a folder destination, whose write compares nothing.
  const targetVolume = (): { targetVolume?: TargetVolume } => {
    const drive = state.chosenDrive;
    if (drive === null || drive.mountPoint !== state.targetPath) return {};
    const { volumeId, volumeSerial, name, fileSystem, totalBytes } = drive;
    return { targetVolume: { volumeId, volumeSerial, name, fileSystem, totalBytes } };
  };

  const prepareRequest = (): PrepareRequest => ({
    sourceRoot: state.scanResult?.rootPath ?? "",
    targetPath: state.targetPath,
    folderName: state.subfolderName,
    trackPaths: library.selected.value.map((track) => track.path),
    numberedNames: state.numbering,
    ...targetVolume(),
  });

  const verified = (reply: CopyResult): CopyResult => {
    if (reply.verified !== true) {
      const path = reply.outputPath;
      throw new TranslatedError(() => t("校验未通过，不能将此次写入视为成功。请检查 {path}", { path }));
    }
    return reply;
  };

  // A write into a new folder takes that name: once the folder exists (the
  // write was verified, or its failure or stop names the folder it left)
  // the next write is offered the next free name. The name changes before
  // the result is set, since a change of the name clears the result.
  const intoNewFolder = async (name: string, rename: (next: string) => void, send: () => Promise<CopyResult>) => {
    try {
      const reply = verified(await send());
      if (name !== "") rename(nextFolderName(name));
      return reply;
    } catch (error) {
      // Every folder a write into a new folder gives is that new folder.
      if (name !== "" && failureFolder(error) !== null) rename(nextFolderName(name));
      throw error;
    }
  };

  const flows: WriteFlows = {
    targetDrive,
    spaceEnough,
    spaceShort,
    subfolderProblem,
    testFolderProblem,
    canCopy,
    canTest,
    copyDestination,
    testDestination,
    prepareRequest,

    async runWrite(kind, joined) {
      if (joined === undefined) {
        if (!root.desktop || state.demo || root.busy.value) return;
        if (kind === "prepare" ? !canCopy.value : state.targetPath === "" || testFolderProblem.value !== "") return;
      }
      const targetPath = state.targetPath;
      let written: CopyResult | null = null;
      // A write taken over sends nothing: its reply comes as its own would have.
      // A target no longer on the chosen drive drops that drive: the person chooses again.
      const send = async (command: string, args: Record<string, unknown>) => {
        try {
          return await (joined !== undefined ? joined.reply<CopyResult>() : host.invoke<CopyResult>(command, args));
        } catch (error) {
          const changed = chosenDriveChanged(error);
          if (changed === null) throw error;
          devices.dropChosenDrive(targetPath);
          throw changed;
        }
      };
      await operation.runFrame({
        kind,
        joined,
        path: targetPath,
        // A copy is about its destination and the scanned tracks it copies; test clips only about their destination.
        about: kind === "prepare" ? ["target", "source"] : ["target"],
        keptIn: kind === "prepare" ? copyDestination.value : testDestination.value,
        sizes: kind === "prepare" ? library.selected.value.map((track) => track.sizeBytes) : undefined,
        begin: () => {
          root.notice.set("");
          if (kind === "prepare") state.copyResult = null;
          else state.testResult = null;
        },
        run: async () => {
          // A drive chosen from the list must still be there, not an empty mount folder on another disk
          // (a write taken over is writing already: its reply tells how it went).
          if (joined === undefined) await devices.confirmChosenDrive();
          if (kind === "prepare") {
            const request = prepareRequest();
            const rename = (next: string) => (state.subfolderName = next);
            written = await intoNewFolder(request.folderName, rename, () => send("prepare_usb", { request }));
          } else if (state.placement === "root") {
            written = verified(await send("create_diagnostic_at_root", { targetPath, ...targetVolume() }));
          } else {
            const folderName = state.testFolderName;
            const rename = (next: string) => (state.testFolderName = next);
            const args = { targetPath, folderName, ...targetVolume() };
            written = await intoNewFolder(folderName, rename, () => send("create_diagnostic", args));
          }
        },
        // The result comes with the overlay's end, among the drives as they
        // were read again; where that reading dropped the destination (its
        // drive went after the write), the result says so.
        settle: async () => {
          if (written === null) return;
          const gone = state.targetPath !== targetPath;
          if (kind === "prepare") {
            state.copyResult = written;
            state.copyDriveGone = gone;
          } else {
            state.testResult = written;
            state.testDriveGone = gone;
          }
        },
      });
    },
  };

  // A result is dropped as soon as what it describes changes.
  watch(
    [() => state.targetPath, () => state.subfolderName, () => state.numbering, () => state.tracks, () => state.selectedIds],
    () => {
      state.copyResult = null;
    },
    { flush: "sync" },
  );
  watch(
    [() => state.targetPath, () => state.testFolderName, () => state.placement],
    () => {
      state.testResult = null;
    },
    { flush: "sync" },
  );
  return flows;
}
