// Checks of the replies of the four maintenance commands. The in-place
// reorder renames the person's own files, so nothing is shown or reported
// as done on the strength of a malformed reply: every field the page relies
// on is checked, and any deviation refuses the reply as a whole with one
// message. Fields not named are ignored; a valid reply is returned as it
// came. Also the rename plan the page makes up in demo mode.

import { numberedName } from "./names";
import type {
  LibraryTrack,
  MaintenanceEntry,
  MaintenancePreview,
  MaintenanceResult,
  MaintenanceStatus,
} from "./records";

/** The message of every refusal; a UI catalog key. */
export const invalidResponseMessage = "maintenance.invalidResponse";

type Fields = Readonly<Record<string, unknown>>;

function isObject(value: unknown): value is Fields {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Own properties only: an inherited "constructor" or "toString" is no field.
function field(reply: Fields, key: string): unknown {
  return Object.hasOwn(reply, key) ? reply[key] : undefined;
}

function isText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

function isCount(value: unknown): value is number {
  return Number.isSafeInteger(value) && (value as number) >= 0;
}

function refuse(): never {
  throw new Error(invalidResponseMessage);
}

const states: readonly unknown[] = ["none", "complete", "incomplete", "restored"];

/** The reply of `get_maintenance_status`, or throws "maintenance.invalidResponse". */
export function validateMaintenanceStatus(reply: unknown): MaintenanceStatus {
  if (!isObject(reply)) refuse();
  const state = field(reply, "state");
  const canRestore = field(reply, "canRestore");
  const recordPath = field(reply, "recordPath");
  if (!states.includes(state) || typeof canRestore !== "boolean") refuse();
  const canRename = field(reply, "canRename");
  if (canRename !== undefined && typeof canRename !== "boolean") refuse();
  if (recordPath !== null && !isText(recordPath)) refuse();
  if (canRestore && (recordPath === null || (state !== "complete" && state !== "incomplete"))) refuse();
  return reply as unknown as MaintenanceStatus;
}

function changedCount(entries: readonly MaintenanceEntry[]): number {
  return entries.filter((entry) => entry.fromPath !== entry.toPath).length;
}

function isEntry(value: unknown): value is MaintenanceEntry {
  return isObject(value) && isText(field(value, "fromPath")) && isText(field(value, "toPath"));
}

/** The reply of `preview_maintenance`, or throws "maintenance.invalidResponse". */
export function validateMaintenancePlan(reply: unknown): MaintenancePreview {
  if (!isObject(reply)) refuse();
  const entries = field(reply, "entries");
  const changedFiles = field(reply, "changedFiles");
  if (!isText(field(reply, "token")) || !isText(field(reply, "sourceRoot")) || !isCount(changedFiles)) refuse();
  if (!Array.isArray(entries) || !entries.every(isEntry)) refuse();
  if (changedFiles !== changedCount(entries)) refuse();
  return reply as unknown as MaintenancePreview;
}

/**
 * The reply of `apply_maintenance` or `restore_maintenance`, or throws
 * "maintenance.invalidResponse". A result with verified false passes here;
 * the caller still treats it as a failure.
 */
export function validateMaintenanceResult(reply: unknown): MaintenanceResult {
  if (!isObject(reply)) refuse();
  if (!isText(field(reply, "sourceRoot")) || !isText(field(reply, "recordPath"))) refuse();
  if (!isCount(field(reply, "filesRenamed")) || typeof field(reply, "verified") !== "boolean") refuse();
  return reply as unknown as MaintenanceResult;
}

/**
 * The plan shown in demo mode, where no native code runs: each track's
 * relative path with its file name replaced by the numbered name of its
 * list position. Never sent to native code.
 */
export function demoMaintenancePlan(rootPath: string, tracks: readonly LibraryTrack[]): MaintenancePreview {
  const entries = tracks.map((track, index): MaintenanceEntry => {
    const path = track.relativePath;
    const folder = path.slice(0, Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
    return { fromPath: path, toPath: folder + numberedName(track.fileName, index) };
  });
  return { token: "demo-only", sourceRoot: rootPath, changedFiles: changedCount(entries), entries };
}
