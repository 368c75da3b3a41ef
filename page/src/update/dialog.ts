// The values the update dialog derives from the state and the page-side
// error: whether it shows a failure and which text, the download percent,
// the heading, the symbol and the release notes.

import type { UiKey } from "../i18n/ui/en";
import { updateErrorKey, type UpdateError } from "../i18n/updateErrors";
import type { UpdatePhase, UpdateState } from "../rules/records";

export type UpdateSymbol = "spinner" | "check" | "refresh" | "alert";

export interface UpdateSummary {
  /** A page-side error, a stored errorCode, or the phase "error". */
  failed: boolean;
  /** The text of the failure: the page-side error's, else the errorCode's. */
  errorKey: UiKey;
  /** After a failure: download again (a download failed and a version is known) or check again. */
  failureAction: "download" | "check";
  /** Whole percent of the download, at most 100; null when the size is unknown or 0. */
  percent: number | null;
  heading: UiKey;
  /** The {version} of the heading: the offered version or "". */
  headingVersion: string;
  symbol: UpdateSymbol;
  /**
   * The release notes, to be shown as plain text (never as markup); null when
   * there are none or while checking or installing.
   */
  notes: string | null;
}

// The heading of a failure names the step that failed.
const failureHeadings = new Map<string, UiKey>([
  ["checkFailed", "update.failedCheck"],
  ["notConfigured", "update.failedCheck"],
  ["configInvalid", "update.failedCheck"],
  ["downloadFailed", "update.failedDownload"],
  ["verifyFailed", "update.failedDownload"],
  ["installFailed", "update.failedInstall"],
  ["busy", "update.failedInstall"],
  ["otherInstance", "update.failedInstall"],
]);

const headings: Partial<Record<UpdatePhase, UiKey>> = {
  checking: "update.checking",
  upToDate: "update.upToDate",
  available: "update.available",
  downloading: "update.downloading",
  ready: "update.ready",
  installing: "update.installing",
};

/** The derived values of the dialog; `desktop` is false in a plain browser. */
export function describeUpdate(state: UpdateState, error: UpdateError | null, desktop: boolean): UpdateSummary {
  const failed = error !== null || state.errorCode !== null || state.phase === "error";
  const code = error ?? state.errorCode;
  const percent =
    state.totalBytes !== null && state.totalBytes > 0
      ? Math.min(100, Math.floor((state.downloadedBytes * 100) / state.totalBytes))
      : null;
  const failureHeading = (code !== null && failureHeadings.get(code)) || "update.failed";
  const heading = !desktop ? "update.title" : failed ? failureHeading : (headings[state.phase] ?? "update.title");
  const symbol: UpdateSymbol =
    desktop && failed
      ? "alert"
      : ["checking", "downloading", "installing"].includes(state.phase)
        ? "spinner"
        : state.phase === "ready" || state.phase === "upToDate"
          ? "check"
          : "refresh";
  return {
    failed,
    errorKey: updateErrorKey(code),
    failureAction: (code === "downloadFailed" || code === "verifyFailed") && state.version ? "download" : "check",
    percent,
    heading,
    headingVersion: state.version ?? "",
    symbol,
    notes: state.notes && state.phase !== "checking" && state.phase !== "installing" ? state.notes : null,
  };
}
