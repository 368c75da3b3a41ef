// Focus helpers of the overlay and the dialogs.

import { keyOf } from "./keys";

/** True for an element still in the document with a layout box (not hidden, not display: none). */
export function hasLayoutBox(element: Element | null): element is HTMLElement {
  return element instanceof HTMLElement && element.isConnected && element.getClientRects().length > 0;
}

/** Focuses `element` when it can take the focus back, else the element of `fallback`. */
export function refocus(element: Element | null, fallback: string): void {
  if (hasLayoutBox(element) && element !== document.body) element.focus();
  else document.querySelector<HTMLElement>(fallback)?.focus();
}

const tabbable = [
  "button:not([disabled])",
  "input:not([disabled])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "summary",
  "a[href]",
  '[tabindex="0"]',
].join(",");

/**
 * Keeps Tab and Shift+Tab inside `panel`: from the last element (or the
 * panel) Tab goes to the first, from the first (or the panel) Shift+Tab to
 * the last; with nothing to focus Tab does nothing.
 */
export function trapTab(event: KeyboardEvent, panel: HTMLElement): void {
  if (keyOf(event) !== "Tab") return;
  const items = [...panel.querySelectorAll(tabbable)].filter(hasLayoutBox);
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  if (first === undefined || last === undefined) {
    event.preventDefault();
    return;
  }
  if (event.shiftKey && (active === first || active === panel)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (active === last || active === panel)) {
    event.preventDefault();
    first.focus();
  }
}

/** Scrolls `element` into view (as little as needed) and focuses it there. */
export function bringIntoView(element: HTMLElement): void {
  element.scrollIntoView({ block: "nearest" });
  element.focus({ preventScroll: true });
}
