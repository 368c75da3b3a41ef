// The operation frame that every flow sending a file command goes through:
// the overlay (shown while an operation kind is set), the device re-check,
// the one "prepare-progress" subscription, the cancel request, and the
// failure shown in the operation error of the view where it started.

import type { PrepareProgress } from "../rules/records";
import { cleanPath } from "../rules/names";
import { maintenanceErrorKey, type UiKey } from "../i18n";
import { describeError, failureFolder, failureText, TranslatedError } from "./errors";
import type { Fact } from "./messages";
import type { DeviceFlows } from "./devices";
import type { Root } from "./root";
import { operationKinds, type Outcome, type OperationKind } from "./state";
import { deviceKey } from "../rules/device-key";
import { t } from "./texts";

// The texts with which native code ends a write that it stopped for a cancel.
const cancelledTexts = ["操作已取消。", "诊断写入已取消。", "诊断已取消，未创建诊断文件夹。"];

/** The end of a flow whose Cancel came before its command was sent. */
class CancelledBeforeStart extends TranslatedError {}

/** True when `error` is the end of an operation that a cancel stopped, not a fault. */
function endedByCancel(error: unknown): boolean {
  if (error instanceof CancelledBeforeStart) return true;
  const message = failureText(error);
  if (cancelledTexts.some((text) => message.startsWith(text))) return true;
  return maintenanceErrorKey(message)?.key === "maintenance.errorCancelled";
}

// How native code begins a refusal for want of free space, a copy's and a
// test-clip run's; each states the free space it found.
const spaceRefusals = ["目标可用空间不足：", "诊断写入空间不足："];

/** True when the text of a failure states the free space of its destination. */
function statesFreeSpace(error: unknown): boolean {
  const message = failureText(error);
  return spaceRefusals.some((start) => message.includes(start));
}

/**
 * A write that native code runs, or ran, for a page loaded before this one
 * (get_operation_state): this page shows it as the page that started it
 * would have. "status" is the read of a folder's record, which has no overlay.
 */
export interface RunningWrite {
  kind: OperationKind | "status";
  requestId: string | null;
  progress: PrepareProgress | null;
}

/** A running write that a flow of this page takes over instead of sending its own command. */
export interface Joined {
  readonly requestId: string | null;
  readonly progress: PrepareProgress | null;
  /** The write's reply, as its own command would have answered. */
  reply<T>(): Promise<T>;
}

// The write's reply did not reach this page: it went to a page that had
// ended unnoticed.
export const lostOutcomeMessage: UiKey = "操作已结束，但结果没有传到这个窗口。请先检查相关文件夹再继续。";

// The writes, and the read of a folder's record, that hold the write slot.
const runningKinds: readonly string[] = [...operationKinds, "status"];
const progressNumbers = ["completedFiles", "totalFiles", "copiedBytes", "totalBytes"] as const;

/** Progress as the overlay shows it: the current file's path cleaned. */
function shownProgress(progress: PrepareProgress): PrepareProgress {
  return { ...progress, currentFile: cleanPath(String(progress.currentFile ?? "")) };
}

/** The last progress of a running write as native code told it; null for anything else. */
function readProgress(value: unknown): PrepareProgress | null {
  if (typeof value !== "object" || value === null) return null;
  const progress = value as Record<string, unknown>;
  if (progressNumbers.some((key) => !Number.isFinite(progress[key])) || typeof progress.phase !== "string") return null;
  return shownProgress(progress as unknown as PrepareProgress);
}

/** The reply of get_operation_state: the write, or null when none runs (or the reply makes no sense). */
export function readRunningWrite(reply: unknown): RunningWrite | null {
  if (typeof reply !== "object" || reply === null) return null;
  const { kind, requestId } = reply as Record<string, unknown>;
  if (typeof kind !== "string" || !runningKinds.includes(kind)) return null;
  if (requestId !== null && typeof requestId !== "string") return null;
  return { kind: kind as RunningWrite["kind"], requestId, progress: readProgress((reply as Record<string, unknown>).progress) };
}

export interface FrameRequest {
  kind: OperationKind;
  /** The running write of a page before this one that the frame shows instead of sending a command. */
  joined?: Joined;
  /** The request id of a maintenance command; copies and test clips have none. */
  requestId?: string;
  /** The path the operation writes to; a device identified there is checked again first. */
  path: string;
  /** The folder a copy or test-clip write writes into, as shown; none for maintenance. */
  keptIn?: string;
  /** The sizes of the files the write writes, in its order, where the page knows them (a copy's tracks). */
  sizes?: readonly number[];
  /** What its outcome is about: a failure or stop is cleared once one of these has changed. */
  about: readonly Fact[];
  /** Clears what the flow itself clears at its start. */
  begin?(): void;
  /** Sends the command and checks its reply. */
  run(): Promise<void>;
  /** Runs after a failure of the re-check, the subscription or `run`, before the overlay goes. */
  afterFailure?(): Promise<void>;
  /** Runs in every case before the overlay goes. */
  settle?(): Promise<void>;
}

export interface OperationFlows {
  runFrame(request: FrameRequest): Promise<void>;
  ensureProgressListener(): Promise<void>;
  requestCancel(): Promise<void>;
  /** Asks native code for a write that runs for a page before this one. */
  findRunning(): Promise<RunningWrite | null>;
  /** The running write `running`, to be taken over by the flow of its kind; its reply is handed on once `after` has settled. */
  join(running: RunningWrite, after?: Promise<unknown>): Joined;
}

/** The file a write was at when its last event came, and how far its bytes had got. */
interface FileAt {
  name: string;
  /** Its place in the write (0-based): the files verified before it. */
  index: number;
  /** It was being read back: all of its bytes had been written and flushed. */
  readBack: boolean;
  /** The write's byte count when this file began, and after its last block so far. */
  startBytes: number;
  bytes: number;
  /** The write's own counts, which tell the size of its last file. */
  totalFiles: number;
  totalBytes: number;
}

/** What a copy or test-clip write has left on the drive so far, as its progress tells it. */
interface Written {
  /** Progress came: the write reached its folder and its files. */
  started: boolean;
  verified: number;
  /** The file being written or read back when the last event came (none between files). */
  unfinished: FileAt | null;
}

/** The file that `event` is about, carried on from `before` while it is the same file. */
function fileAt(before: FileAt | null, event: PrepareProgress): FileAt {
  const same = before !== null && before.name === event.currentFile && before.index === event.completedFiles;
  return {
    name: event.currentFile,
    index: event.completedFiles,
    readBack: event.phase === "verifying" || (same && before.readBack),
    startBytes: same ? before.startBytes : event.copiedBytes,
    bytes: event.copiedBytes,
    totalFiles: event.totalFiles,
    totalBytes: event.totalBytes,
  };
}

/**
 * What an unfinished file holds: "whole" once all of its bytes were written
 * (it was being read back, or its bytes reached its size), "short" when
 * fewer were, "unknown" when its size cannot be known. `sizes` are the
 * sizes of the write's files in its order, where the page knows them;
 * without them only the last file's size is known, the rest of the total.
 */
function unfinishedState(file: FileAt, sizes?: readonly number[]): "whole" | "short" | "unknown" {
  if (file.readBack) return "whole";
  const size = sizes?.[file.index] ?? (file.index === file.totalFiles - 1 ? file.totalBytes - file.startBytes : undefined);
  if (size === undefined) return "unknown";
  return file.bytes - file.startBytes >= size ? "whole" : "short";
}

// What an unfinished file is said to be, by `unfinishedState`: a file that
// is whole is not called incomplete, one that may be whole is not called cut short.
const unfinishedTexts = {
  whole: "{name} 已完整写入，但没有校验：它以原名留在目标中，不在清单里。需要校验过的副本时，请删除它或重新复制。",
  short: "{name} 没有写完：它以原名留在目标中，但内容不完整。请删除它或重新复制，播放器仍可能播放它。",
  unknown: "{name} 没有校验，可能没有写完：它以原名留在目标中，不在清单里。请删除它或重新复制，播放器仍可能播放它。",
} as const;

/**
 * The text of a write that stopped or failed: native code's account and,
 * once files were being written, how many of them were verified and what
 * the file left unfinished holds (under its own name, not verified: whole,
 * cut short, or either). A stop leads with what was kept, a failure with
 * its cause; native code's account names the folder.
 */
function outcomeText(error: unknown, written: Written, request: FrameRequest, stopped: boolean): () => string {
  return () => {
    const account = describeError(error);
    // The page's own failures (a re-check, a reply that was not verified) say all there is.
    if (request.keptIn === undefined || error instanceof TranslatedError) return account;
    if (!(written.started || (stopped && failureFolder(error) !== null))) return account;
    const lines = [
      written.verified > 0 ? t("已写入并校验 {count} 个文件。", { count: written.verified }) : t("没有文件完成写入和校验。"),
    ];
    const file = written.unfinished;
    if (file !== null) lines.push(t(unfinishedTexts[unfinishedState(file, request.sizes)], { name: file.name }));
    return (stopped ? [...lines, account] : [account, ...lines]).join("\n");
  };
}

export function operationFlows(root: Root, devices: Pick<DeviceFlows, "recheckDevice" | "rereadDrives">): OperationFlows {
  const { state, host } = root;
  let listening: Promise<() => Promise<void>> | null = null;
  // The file the running write has not finished: the one its last event
  // named, unless that event counted it as verified.
  let unfinished: FileAt | null = null;
  // Read through a function: the frame's own start set the progress to none.
  const writtenSoFar = (): Written => {
    const progress = state.progress;
    return { started: progress !== null, verified: progress?.completedFiles ?? 0, unfinished };
  };
  // Whether the id-less cancel was sent again for the running operation.
  let cancelRepeated = false;

  // A cancel sent while the copy had not yet taken the write slot finds
  // nothing to stop; progress proves the copy now runs, so the id-less
  // cancel is sent once more (it is idempotent).
  const repeatCancel = () => {
    if (!state.cancelRequested || cancelRepeated || state.maintenanceRequestId !== null) return;
    cancelRepeated = true;
    void sendCancel(root.notice.capture());
  };

  const sendCancel = async (notice: (message: () => string) => void) => {
    const requestId = state.maintenanceRequestId;
    try {
      if (requestId !== null) await host.invoke("cancel_operation", { requestId });
      else await host.invoke("cancel_operation");
    } catch (error) {
      notice(() => t("取消请求未能发送：{detail}", { detail: describeError(error) }));
      state.cancelRequested = false;
    }
  };

  const flows: OperationFlows = {
    ensureProgressListener() {
      if (listening === null) {
        const subscription = host.listen<PrepareProgress>("prepare-progress", (payload) => {
          if (state.operationKind === null) return;
          const before = state.progress?.completedFiles ?? 0;
          state.progress = shownProgress(payload);
          unfinished = state.progress.completedFiles > before ? null : fileAt(unfinished, state.progress);
          repeatCancel();
        });
        listening = subscription;
        subscription.catch(() => {
          if (listening === subscription) listening = null;
        });
      }
      return listening.then(() => undefined);
    },

    async runFrame(request) {
      const { kind, joined } = request;
      // What the page is at is kept before the write starts, so that a page
      // loaded while it runs comes back to it.
      if (joined === undefined) root.keepSession();
      state.operationKind = kind;
      state.maintenanceRequestId = request.requestId ?? null;
      const operationError = root.operationError.capture();
      const operationStopped = root.operationStopped.capture();
      operationError("");
      operationStopped("");
      state.progress = joined?.progress ?? null;
      unfinished = state.progress === null ? null : fileAt(null, state.progress);
      state.cancelRequested = false;
      cancelRepeated = false;
      request.begin?.();
      let end: Outcome["end"] = "done";
      // How it ended is said once all that follows the command is done, so
      // that it is about the folder, the destination and the free space as
      // they are then (a re-read drive list, a rescan, a destination that
      // a failed re-check dropped).
      let say: (() => void) | undefined;
      try {
        // A write taken over has started already: nothing is checked before it.
        const identified = state.identifiedDevice;
        if (joined === undefined && identified !== null && state.identifiedPath === request.path) {
          await devices.recheckDevice(deviceKey(identified), request.path);
        }
        await flows.ensureProgressListener();
        if (joined === undefined && state.cancelRequested) {
          throw new CancelledBeforeStart(() => t("操作已取消，尚未开始写入。"));
        }
        await request.run();
      } catch (error) {
        const written = writtenSoFar();
        const about = statesFreeSpace(error) ? [...request.about, "space" as const] : request.about;
        const stopped = state.cancelRequested && endedByCancel(error);
        end = stopped ? "stopped" : "failed";
        const text = outcomeText(error, written, request, stopped);
        const show = stopped ? operationStopped : operationError;
        say = () => show(text, about);
        await request.afterFailure?.();
      } finally {
        // What a write used of the drives is read again (free space, where
        // each drive is now) with the overlay still up, so that its outcome
        // is shown among figures that are true; the outcome, its result
        // (set by `settle`) and the overlay's end then come in one turn.
        if (kind !== "preview") await devices.rereadDrives();
        await request.settle?.();
        say?.();
        state.operationKind = null;
        state.maintenanceRequestId = null;
        state.cancelRequested = false;
      }
      state.lastOutcome = { kind, end };
    },

    async requestCancel() {
      if (state.operationKind === null || state.cancelRequested) return;
      const notice = root.notice.capture();
      state.cancelRequested = true;
      await sendCancel(notice);
    },

    async findRunning() {
      return readRunningWrite(await host.invoke("get_operation_state"));
    },

    join(running, after) {
      return {
        requestId: running.requestId,
        progress: running.progress,
        async reply<T>() {
          const [reply] = await Promise.all([host.invoke<T | null>("await_operation"), after]);
          if (reply === null) throw new TranslatedError(() => t(lostOutcomeMessage));
          return reply;
        },
      };
    },
  };

  root.onDispose(() => {
    const subscription = listening;
    listening = null;
    void subscription?.then((unlisten) => unlisten()).catch(() => undefined);
  });
  return flows;
}
