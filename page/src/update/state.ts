// The updater's state as the page accepts it. Native code sends the whole
// record with every change and raises its revision each time; the page
// checks every record it receives before it keeps one.

import type { UpdateChannel, UpdateErrorCode, UpdatePhase, UpdateState } from "../rules/records";

/** The page's own version; equal to the program's version. */
export const PAGE_VERSION = "0.7.5";

/** What the page shows before the updater has answered. */
export const initialUpdateState: Readonly<UpdateState> = Object.freeze({
  revision: 0,
  channel: "direct",
  phase: "idle",
  currentVersion: PAGE_VERSION,
  version: null,
  notes: null,
  downloadedBytes: 0,
  totalBytes: null,
  skipped: false,
  installOnExit: false,
  errorCode: null,
});

/** The message with which a record that is not a valid state is refused. */
export const invalidUpdateStatus = "Invalid update status";

const channels: readonly UpdateChannel[] = ["direct", "microsoftStore"];
const phases: readonly UpdatePhase[] = [
  "idle",
  "checking",
  "available",
  "downloading",
  "ready",
  "installing",
  "upToDate",
  "notConfigured",
  "storeManaged",
  "error",
];
const offering: readonly UpdatePhase[] = ["available", "downloading", "ready", "installing"];

function own(record: object, key: string): unknown {
  return Object.hasOwn(record, key) ? (record as Record<string, unknown>)[key] : undefined;
}

function isCount(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

function isTextOrNull(value: unknown): value is string | null {
  return value === null || typeof value === "string";
}

/**
 * A copy of `value` when it is a valid update state; throws
 * Error("Invalid update status") otherwise. An errorCode that this page does
 * not know is kept as it is (it is shown as "stateFailed").
 */
export function validateUpdateState(value: unknown): UpdateState {
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw new Error(invalidUpdateStatus);
  const revision = own(value, "revision");
  const channel = own(value, "channel");
  const phase = own(value, "phase");
  const currentVersion = own(value, "currentVersion");
  const version = own(value, "version");
  const notes = own(value, "notes");
  const downloadedBytes = own(value, "downloadedBytes");
  const totalBytes = own(value, "totalBytes");
  const skipped = own(value, "skipped");
  const installOnExit = own(value, "installOnExit");
  const errorCode = own(value, "errorCode");

  const valid =
    isCount(revision) &&
    channels.includes(channel as UpdateChannel) &&
    phases.includes(phase as UpdatePhase) &&
    typeof currentVersion === "string" &&
    currentVersion !== "" &&
    isTextOrNull(version) &&
    isTextOrNull(notes) &&
    isTextOrNull(errorCode) &&
    isCount(downloadedBytes) &&
    (totalBytes === null || isCount(totalBytes)) &&
    typeof skipped === "boolean" &&
    typeof installOnExit === "boolean";
  if (!valid) throw new Error(invalidUpdateStatus);

  const state: UpdateState = {
    revision,
    channel: channel as UpdateChannel,
    phase: phase as UpdatePhase,
    currentVersion,
    version,
    notes,
    downloadedBytes,
    totalBytes,
    skipped,
    installOnExit,
    errorCode: errorCode as UpdateErrorCode | null,
  };
  const store =
    state.channel !== "microsoftStore" ||
    (state.phase === "storeManaged" &&
      state.version === null &&
      state.notes === null &&
      state.downloadedBytes === 0 &&
      state.totalBytes === null &&
      !state.skipped &&
      !state.installOnExit &&
      state.errorCode === null);
  const direct = state.channel !== "direct" || state.phase !== "storeManaged";
  const offered = !offering.includes(state.phase) || (state.version !== null && state.version !== "");
  const scheduled = !state.installOnExit || state.phase === "ready" || state.phase === "installing";
  if (!(store && direct && offered && scheduled)) throw new Error(invalidUpdateStatus);
  return state;
}
