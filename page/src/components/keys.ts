// How the page reads a key: every key handler of the page asks `keyOf`.

/**
 * The key of `event` by the KeyboardEvent key values ("Tab", "Enter", " ",
 * "a"). WebKitGTK names a key by the X keysym it arrives as, and Shift+Tab
 * arrives as ISO_Left_Tab, which it leaves "Unidentified" (its code is still
 * "Tab"); every other key the page reads it names as other engines do.
 */
export function keyOf(event: KeyboardEvent): string {
  return event.key === "Unidentified" && event.code === "Tab" ? "Tab" : event.key;
}
