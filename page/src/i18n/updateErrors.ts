// The updater's failure codes on the page: the codes the page knows, the
// page's own "stateFailed" for every other failure, and their messages.

import type { UiKey } from "./ui/en";

/** Codes that keep their meaning on the page; every other failure is "stateFailed". */
export const knownUpdateErrors = [
  "checkFailed",
  "downloadFailed",
  "verifyFailed",
  "installFailed",
  "busy",
  "otherInstance",
  "storageFailed",
  "notConfigured",
  "configInvalid",
] as const;

export type UpdateError = (typeof knownUpdateErrors)[number] | "stateFailed";

const updateErrorKeys = new Map<string, UiKey>([
  ["checkFailed", "update.checkFailed"],
  ["downloadFailed", "update.downloadFailed"],
  ["verifyFailed", "update.downloadFailed"],
  ["installFailed", "update.installFailed"],
  ["busy", "update.busy"],
  ["otherInstance", "update.otherInstance"],
  ["storageFailed", "update.storageFailed"],
  ["notConfigured", "update.notConfigured"],
  ["configInvalid", "update.notConfigured"],
]);

/** The interface key of an update error code; `update.stateFailed` for anything else, null included. */
export function updateErrorKey(code: string | null): UiKey {
  return (code !== null && updateErrorKeys.get(code)) || "update.stateFailed";
}

/** The page-side code of a failed updater command (its code text, or an error carrying it). */
export function normalizeUpdateError(failure: unknown): UpdateError {
  const text = failure instanceof Error ? failure.message : failure;
  return knownUpdateErrors.find((code) => code === text) ?? "stateFailed";
}
