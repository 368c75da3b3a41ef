// Destinations and devices: the drive list, the folder dialog for a
// destination, the identification of the volume at the device path, and
// the re-check before every write that it is still the same volume.

import { watch } from "vue";
import { deviceKey } from "../rules/device-key";
import { cleanPath } from "../rules/names";
import type { Drive } from "../rules/records";
import { describeError, TranslatedError } from "./errors";
import type { MessageWriter } from "./messages";
import type { Root } from "./root";
import { messageText, type Message } from "./state";
import { t } from "./texts";
import type { UiKey } from "../i18n";

/**
 * Why a drive can never be remembered: it has no volume ID (formatted
 * without a partition table), or no volume serial number (a file system
 * that keeps none, such as ext4). Copying to it still works.
 */
export type Unremembered = "volumeId" | "serial";

/** What `drive` lacks to be remembered; null for a drive with a device key (or no drive). */
export function whyUnremembered(drive: Drive | null): Unremembered | null {
  if (drive === null || deviceKey(drive) !== null) return null;
  return (drive.volumeId ?? "").trim() === "" ? "volumeId" : "serial";
}

/** The name a message gives `drive`: its label, or where it is mounted when it has none. */
export function driveName(drive: Drive): string {
  return drive.name.trim() || cleanPath(drive.mountPoint);
}

/**
 * True when `seen` is the volume that `known` was: the same device key where
 * `known` has one (its label may have changed), else no key either and the
 * same of all that is known of it (volume ID, serial, label, size and file
 * system), so that another stick, or the system disk under a mount folder
 * left empty, never passes for a drive that cannot be recognised by a key.
 */
export function sameVolume(known: Drive, seen: Drive): boolean {
  const key = deviceKey(known);
  if (key !== null) return deviceKey(seen) === key;
  const facts = (drive: Drive) =>
    JSON.stringify([
      (drive.volumeId ?? "").trim().toLowerCase(),
      (drive.volumeSerial ?? "").trim().toLowerCase(),
      drive.name,
      drive.fileSystem,
      drive.totalBytes,
    ]);
  return deviceKey(seen) === null && facts(known) === facts(seen);
}

export interface DeviceFlows {
  refreshDrives(): Promise<void>;
  chooseTarget(): Promise<void>;
  /** Makes the listed drive mounted at `mountPoint` the destination ("" for none). */
  chooseDrive(mountPoint: string): void;
  identifyPath(path: string): Promise<void>;
  /**
   * Fails with a TranslatedError unless the volume at `path` still has
   * `key` (null: a volume whose identity cannot be read, as before).
   */
  recheckDevice(key: string | null, path: string): Promise<void>;
  /** Reads the drive list again after a write, before its outcome is shown. */
  rereadDrives(): Promise<void>;
  /**
   * Run just before a copy or test-clip write to a destination chosen as a
   * listed drive: reads the drive list again, and fails when that drive has
   * gone from its mount point (which drops it; a TranslatedError) or when
   * the list cannot be read (its failure). Nothing for a folder destination.
   */
  confirmChosenDrive(): Promise<void>;
  /** Drops the drive chosen as the destination when it is the one mounted at `mountPoint`. */
  dropChosenDrive(mountPoint: string): void;
}

export function deviceFlows(root: Root): DeviceFlows {
  const { state, host } = root;
  // The destination is dropped for a reason that the device message (or the
  // flow that dropped it) gives; the device path of a copy or test-clip view
  // is then empty, so nothing else is identified in its place.
  const dropTarget = () => {
    state.targetPath = "";
  };

  // The device that a reading of the drives found gone from where it was
  // used: every later reading says again where it is now (and its saved
  // card follows it there), until an identification speaks of a device.
  // `said` is the message last written about it; it is withdrawn from every
  // view when the next one is written.
  let followed: { drive: Drive; said: Message } | null = null;
  const stopFollowing = () => {
    if (followed !== null) root.deviceMessage.withdraw(followed.said);
    followed = null;
  };
  const sayWhere = (drive: Drive, drives: readonly Drive[], write: MessageWriter) => {
    const found = drives.find((listed) => sameVolume(drive, listed));
    // A sighting: the saved device's card shows where it is now.
    if (found !== undefined) root.memory.remember(found);
    // Its history is spoken of only where the saved devices hold it; a
    // drive that cannot be remembered is named instead.
    const key = deviceKey(drive);
    const saved = key !== null && state.deviceHistory.devices.some((device) => device.key === key);
    const name = driveName(found ?? drive);
    let said: Message;
    if (found !== undefined) {
      const path = cleanPath(found.mountPoint);
      said = saved
        ? () => t("已找到同一个设备，当前盘符为 {path}。请重新选择目标位置后使用，历史记录仍保留。", { path })
        : () => t("{name} 现在位于 {path}。请重新选择目标位置后使用。", { name, path });
    } else {
      said = saved
        ? () => t("当前设备未出现在磁盘列表中，请重新连接后选择目标。历史记录仍保留，盘符相同也不会自动套用规则。")
        : () => t("{name} 未出现在磁盘列表中，请重新连接后选择目标。", { name });
    }
    stopFollowing();
    followed = { drive: found ?? drive, said };
    write(said);
  };

  // What a new drive list means for the identified device and for a
  // destination chosen as a listed drive. The identified device with a key
  // stays only where it was identified; a chosen drive stays only while
  // the same volume is listed at its mount point (a drive without a key is
  // recognised by all that is known of it). What went is said once the
  // destination it explains has gone, and then followed.
  const followDrives = (drives: readonly Drive[], write: MessageWriter) => {
    let gone: Drive | null = null;
    const identified = state.identifiedDevice;
    const key = identified === null ? null : deviceKey(identified);
    if (identified !== null && key !== null) {
      const found = drives.find((drive) => deviceKey(drive) === key);
      if (found !== undefined && found.mountPoint === identified.mountPoint) {
        root.memory.remember(found);
        state.identifiedDevice = found;
      } else {
        state.identifiedDevice = null;
        root.memory.forget();
        if (state.identifiedPath === state.targetPath) dropTarget();
        gone = identified;
      }
    }
    const chosen = state.chosenDrive;
    if (chosen !== null) {
      const listed = drives.find((drive) => drive.mountPoint === chosen.mountPoint);
      if (listed !== undefined && sameVolume(chosen, listed)) {
        state.chosenDrive = listed;
      } else {
        // What was identified there is no longer true of it either.
        if (state.identifiedPath === state.targetPath) {
          state.identifiedDevice = null;
          root.memory.forget();
        }
        dropTarget();
        gone ??= chosen;
      }
    }
    if (gone !== null) {
      sayWhere(gone, drives, write);
    } else if (followed !== null) {
      // Something newer was said in this view meanwhile: that ends the following.
      const shown = root.deviceMessage.text;
      if (shown === "" || shown === messageText(followed.said)) sayWhere(followed.drive, drives, write);
      else stopFollowing();
    }
  };

  // `forWrite`: the reading just before a copy or test-clip write or just
  // after a write, whose overlay is up. A refresh of the person's that
  // answers while a write runs changes only the list, so that the write's
  // target and its identified device stay as they are. Answers the failure
  // of the listing, or null.
  const readDrives = async (forWrite: boolean): Promise<{ failure: unknown } | null> => {
    const notice = root.notice.capture();
    const deviceMessage = root.deviceMessage.capture();
    state.drivesLoading = true;
    try {
      const drives = await host.invoke<Drive[] | null>("list_drives");
      state.drives = Array.isArray(drives) ? drives : [];
      if (!state.demo && (forWrite || state.operationKind === null)) followDrives(state.drives, deviceMessage);
      return null;
    } catch (error) {
      notice(() => t("无法读取磁盘列表，请通过“选择文件夹”选择目标：{detail}", { detail: describeError(error) }));
      return { failure: error };
    } finally {
      state.drivesLoading = false;
    }
  };

  const flows: DeviceFlows = {
    async refreshDrives() {
      if (!root.desktop || root.busy.value) return;
      await readDrives(false);
    },

    async chooseTarget() {
      if (!root.desktop || root.busy.value) return;
      const notice = root.notice.capture();
      try {
        const path = await host.pickFolder(t("选择 U 盘或目标文件夹"));
        if (path !== null) {
          // A folder destination, even where a drive is mounted.
          state.chosenDrive = null;
          state.targetPath = path;
        }
      } catch (error) {
        notice(() => t("未能选择目标位置：{detail}", { detail: describeError(error) }));
      }
    },

    chooseDrive(mountPoint) {
      if (mountPoint === state.targetPath) return;
      state.chosenDrive = state.drives.find((drive) => drive.mountPoint === mountPoint) ?? null;
      state.targetPath = mountPoint;
    },

    async identifyPath(path) {
      if (!root.desktop || state.demo || path === "") return;
      const message = root.deviceMessage.capture();
      // A device identified anew speaks for itself; the one that was gone is no longer followed.
      stopFollowing();
      const maintain = state.mode === "maintain";
      const number = ++root.counters.identify;
      const newest = () => number === root.counters.identify;
      state.identifying = true;
      message("");
      root.memory.forget();
      state.identifiedDevice = null;
      state.identifiedPath = path;
      try {
        const reply = await host.invoke<Drive | null>("identify_device", { path });
        if (!newest() || state.demo) return;
        state.identifiedDevice = reply;
        const key = reply === null ? null : deviceKey(reply);
        // In mode "maintain" nothing is said here of organizing: the maintain
        // panel alone says whether filenames can be saved on this drive.
        const missing = whyUnremembered(reply);
        if (reply !== null && key !== null) {
          const hadPlayers = root.memory.hasSavedPlayers(key);
          root.memory.remember(reply);
          state.linkDeviceKey = key;
          const name = driveName(reply);
          message(hadPlayers ? () => t("已识别 {name}，可使用已保存的播放器规则。", { name }) : () => t("已识别 {name}。", { name }));
        } else if (reply !== null && missing !== null) {
          const name = driveName(reply);
          const text: Record<Unremembered, UiKey> = maintain
            ? {
                volumeId: "{name} 没有卷标识，无法记住这台设备，也不会套用已保存的播放器规则。",
                serial: "{name} 没有卷序列号，无法记住这台设备，也不会套用已保存的播放器规则。",
              }
            : { volumeId: "{name} 没有卷标识，无法记住这台设备；仍可复制音乐。", serial: "{name} 没有卷序列号，无法记住这台设备；仍可复制音乐。" };
          message(() => t(text[missing], { name }));
        } else {
          message(maintain ? () => t("无法读取设备身份，不会套用已保存的播放器规则。") : () => t("暂时无法记住这台设备，仍可复制音乐。"));
        }
      } catch (error) {
        if (newest()) {
          const detail = describeError(error);
          message(
            maintain
              ? () => t("无法识别设备身份：{detail}。不会套用已保存的播放器规则。", { detail })
              : () => t("暂时无法识别设备身份：{detail}。文件整理仍可继续，历史规则不会自动套用。", { detail }),
          );
        }
      } finally {
        if (newest()) state.identifying = false;
      }
    },

    async recheckDevice(key, path) {
      const identified = state.identifiedDevice;
      try {
        const reply = await host.invoke<Drive | null>("identify_device", { path });
        // Without a key the volume must be the one identified there, by all
        // that is known of it: no key at all matches any volume without one.
        const same =
          reply !== null &&
          (key !== null
            ? deviceKey(reply) === key
            : identified !== null && reply.mountPoint === identified.mountPoint && sameVolume(identified, reply));
        if (!same || state.identifiedPath !== path) {
          throw new TranslatedError(() => t("设备已断开、身份改变或目标已变更。"));
        }
        state.identifiedDevice = reply;
        root.memory.remember(reply);
      } catch (failure) {
        state.identifiedDevice = null;
        root.memory.forget();
        state.showResult = false;
        // "Recognized …" is no longer true of the device at this path.
        root.deviceMessage.set("");
        if (state.targetPath === path) dropTarget();
        throw new TranslatedError(() =>
          t("{detail} 请重新选择目标设备后再操作；不会套用原设备的规则。", { detail: describeError(failure) }),
        );
      }
    },

    rereadDrives() {
      return root.desktop ? readDrives(true).then(() => undefined) : Promise.resolve();
    },

    async confirmChosenDrive() {
      const chosen = state.chosenDrive;
      if (chosen === null) return;
      const listing = await readDrives(true);
      // Unread, the destination cannot be confirmed: the listing's own failure says why.
      if (listing !== null) throw listing.failure;
      if (state.chosenDrive !== null && state.targetPath === chosen.mountPoint) return;
      throw new TranslatedError(() =>
        t("{detail} 请重新选择目标设备后再操作；不会套用原设备的规则。", { detail: t("设备已断开、身份改变或目标已变更。") }),
      );
    },

    dropChosenDrive(mountPoint) {
      if (state.chosenDrive === null || state.chosenDrive.mountPoint !== mountPoint) return;
      // What was identified there is no longer true of it either.
      if (state.identifiedPath === state.targetPath) {
        state.identifiedDevice = null;
        root.memory.forget();
      }
      dropTarget();
    },
  };

  root.refreshDrives = flows.refreshDrives;

  // A destination chosen as a listed drive is that drive only while it is
  // the destination.
  watch(
    () => state.targetPath,
    (path) => {
      if (state.chosenDrive !== null && state.chosenDrive.mountPoint !== path) state.chosenDrive = null;
    },
    { flush: "sync" },
  );

  // The device at the device path is identified whenever that path changes;
  // an emptied path forgets the identification. (A device message about the
  // path before goes with it: it is about the device path of its view.)
  watch(root.devicePath, (path) => {
    if (path !== "") {
      void flows.identifyPath(path);
      return;
    }
    root.counters.identify += 1;
    state.identifying = false;
    state.identifiedDevice = null;
    state.identifiedPath = "";
    root.memory.forget();
  });
  return flows;
}
