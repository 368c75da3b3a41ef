// The one way the page turns a failure into a shown text. Flows keep a
// function that calls describeError rather than its text, so a shown
// failure follows later changes of language; its lookups read the current
// language as a reactive value, so that whatever computes a text from it
// is computed again when the language changes.

import { maintenanceErrorKey } from "../i18n";
import { invalidResponseMessage } from "../rules/maintenance-replies";
import { cleanPath } from "../rules/names";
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

/** The text of a failure as it came, untranslated: an Error's message, or anything else as a string. */
export function failureText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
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

/** True when the text of a failure names `path`, as native code names a folder it made or found. */
export function failureNames(error: unknown, path: string): boolean {
  return path !== "" && cleanPath(failureText(error)).includes(cleanPath(path));
}
