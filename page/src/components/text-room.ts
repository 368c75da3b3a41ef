// The room a box gives a line of text, for labels fitted to it
// (rules/fit.ts): the width of its content box and its font, kept up to
// date as the box changes size. Text is measured on a canvas in that font;
// where no canvas can measure (tests), every text fits.

import { onBeforeUnmount, ref, watch, type Ref } from "vue";

let context: CanvasRenderingContext2D | null | undefined;

function measuring(): CanvasRenderingContext2D | null {
  if (context === undefined) {
    try {
      context = document.createElement("canvas").getContext("2d");
    } catch {
      context = null;
    }
  }
  return context;
}

export interface TextRoom {
  /** Whether `text` fits on one line of the box, as the box is now. */
  fits: (text: string) => boolean;
}

/**
 * A reactive `fits` for the box that `target` returns (the element itself
 * by default, or one inside it, such as a table's header cell), measured
 * again whenever the element or that box changes size.
 */
export function useTextRoom(element: Ref<HTMLElement | null>, target: (element: HTMLElement) => HTMLElement | null = (box) => box): Ref<TextRoom> {
  const room = ref<TextRoom>({ fits: () => true });

  let observer: ResizeObserver | undefined;
  // The box measured, watched too: it can change size while the element
  // keeps its own (a table's column when another column comes or goes).
  let watchedBox: HTMLElement | null = null;

  function measure() {
    const box = element.value === null ? null : target(element.value);
    const canvas = measuring();
    if (box !== watchedBox) {
      if (watchedBox !== null) observer?.unobserve(watchedBox);
      watchedBox = box === element.value ? null : box;
      if (watchedBox !== null) observer?.observe(watchedBox);
    }
    if (box === null || canvas === null) return;
    const style = getComputedStyle(box);
    const width = box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (!(width > 0)) return;
    const font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    // A pixel of slack: the canvas and the layout round glyph widths apart.
    room.value = {
      fits: (text) => {
        canvas.font = font;
        return canvas.measureText(text).width <= width - 1;
      },
    };
  }

  watch(
    element,
    (box) => {
      observer?.disconnect();
      observer = undefined;
      watchedBox = null;
      if (box === null) return;
      if (typeof ResizeObserver !== "undefined") {
        observer = new ResizeObserver(measure);
        observer.observe(box);
      }
      measure();
    },
    { flush: "post", immediate: true },
  );
  // Fonts that load later change every width.
  void document.fonts?.ready.then(measure);
  onBeforeUnmount(() => observer?.disconnect());
  return room;
}
