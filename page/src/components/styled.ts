// Values put into an element's style through the DOM, never through a
// style attribute, which the page's content policy refuses.

import type { Directive } from "vue";

/** A directive that puts its number into the element's style with `apply`, when mounted and at every update. */
export function styled(apply: (style: CSSStyleDeclaration, value: number) => void): Directive<HTMLElement, number> {
  const put = (element: HTMLElement, binding: { value: number }) => apply(element.style, binding.value);
  return { mounted: put, updated: put };
}
