// The one way the page turns a failure into a shown text. Flows keep a
// function that calls describeError rather than its text, so a shown
// failure follows later changes of language; its lookups read the current
// language as a reactive value, so that whatever computes a text from it
// is computed again when the language changes.

import { maintenanceErrorKey } from "../i18n";
import { invalidResponseMessage } from "../rules/maintenance-replies";
import { cleanPath } from "../rules/names";
import type { FolderFailure } from "../rules/records";
import { t, tn } from "./texts";

/** A failure of the page's own flows, rendered anew in the current language each time it is shown. */
export class TranslatedError extends Error {
  readonly render: () => string;

  constructor(render: () => string) {
    super(render());
    this.name = "TranslatedError";
    this.render = render;
  }
}

type Fields = Readonly<Record<string, unknown>>;

// Own properties only: an inherited "constructor" or "toString" is no field.
function field(value: unknown, key: string): unknown {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  return Object.hasOwn(value, key) ? (value as Fields)[key] : undefined;
}

/**
 * The text of a failure as it came, untranslated: an Error's message, the
 * message of a failure that names its folder, or anything else as a string.
 */
export function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  const message = field(error, "message");
  return typeof message === "string" ? message : String(error);
}

/**
 * The folder that a failed write left behind or found already there, as
 * native code gives it beside the text (the text may quote a long path
 * shortened); null for any other failure, and for a reply whose message
 * is no text or whose folder is no path.
 */
export function failureFolder(error: unknown): string | null {
  return namesItsFolder(error) ? error.folder : null;
}

function namesItsFolder(error: unknown): error is FolderFailure {
  const folder = field(error, "folder");
  return typeof field(error, "message") === "string" && typeof folder === "string" && folder !== "";
}

// How native code refuses a write whose target is not, or cannot be
// confirmed to be, on the drive chosen as its destination.
const chosenDriveRefusals = ["目标位置已不在所选设备上，", "无法确认目标位置仍在所选设备上，"];

/**
 * For native code's refusal of a write whose target is no longer on the
 * chosen drive, what the page says of it (the drive changed: choose it
 * again); null for any other failure.
 */
export function chosenDriveChanged(error: unknown): TranslatedError | null {
  const message = failureText(error);
  const refusal = chosenDriveRefusals.findIndex((start) => message.startsWith(start));
  if (refusal < 0) return null;
  const detail = refusal === 0 ? () => t("设备已断开、身份改变或目标已变更。") : () => describeError(error);
  return new TranslatedError(() => t("{detail} 请重新选择目标设备后再操作；不会套用原设备的规则。", { detail: detail() }));
}

/** The text of any failure a flow shows, in the current language. */
export function describeError(error: unknown): string {
  if (error instanceof TranslatedError) return cleanPath(error.render());
  const message = failureText(error);
  if (message === invalidResponseMessage) return t(invalidResponseMessage);
  const maintenance = maintenanceErrorKey(message);
  if (maintenance !== null) {
    const text = t(maintenance.key);
    if (maintenance.detail === "") return text;
    // A detail of several lines (the paths of two tracks that clash) starts on a line of its own.
    return `${text}${maintenance.detail.includes("\n") ? "\n" : " "}${cleanPath(maintenance.detail)}`;
  }
  return tn(cleanPath(message));
}
