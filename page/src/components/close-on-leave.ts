// The header's menus close when the person leaves them, by pointer or by
// keyboard.

import { onBeforeUnmount, onMounted, type Ref } from "vue";

/**
 * Closes the menu in `element`, while `isOpen()`, when the person leaves
 * it: a pointer pressed anywhere outside it (seen before any other handler
 * of the press), or the focus moving out of it, to an element outside or
 * to none. A press inside that takes the focus to none (on a disabled item
 * or between items) keeps it open. Gives the handler for the element's
 * focusout.
 */
export function useCloseOnLeave(element: Ref<HTMLElement | null>, isOpen: () => boolean, close: () => void): (event: FocusEvent) => void {
  const inside = (target: EventTarget | null) => target instanceof Node && element.value?.contains(target) === true;
  let pressedInside = false;
  const pointerDown = (event: PointerEvent) => {
    pressedInside = inside(event.target);
    if (isOpen() && !pressedInside) close();
  };
  const pointerUp = () => {
    pressedInside = false;
  };
  onMounted(() => {
    document.addEventListener("pointerdown", pointerDown, true);
    document.addEventListener("pointerup", pointerUp, true);
    document.addEventListener("pointercancel", pointerUp, true);
  });
  onBeforeUnmount(() => {
    document.removeEventListener("pointerdown", pointerDown, true);
    document.removeEventListener("pointerup", pointerUp, true);
    document.removeEventListener("pointercancel", pointerUp, true);
  });
  return (event) => {
    const next = event.relatedTarget;
    if (!isOpen() || inside(next) || (next === null && pressedInside)) return;
    close();
  };
}
