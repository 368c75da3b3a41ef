// Background work of the page, in short slices with frames between them.

/** Background work runs in slices this short, so the page stays responsive. */
export const sliceMilliseconds = 8;

/**
 * Runs `work` once the page is idle after the next frame has been drawn;
 * gives the cancel. Where idle callbacks are missing (WebKitGTK) a task
 * after the next frame stands in, so that a chain of slices leaves a frame
 * between any two of them and never holds up a paint.
 */
export function idleAfterFrame(work: () => void): () => void {
  let cancel: () => void = () => {};
  const afterFrame = () => {
    if (typeof requestIdleCallback === "function") {
      const handle = requestIdleCallback(work, { timeout: 250 });
      cancel = () => cancelIdleCallback(handle);
    } else {
      const handle = setTimeout(work, 0);
      cancel = () => clearTimeout(handle);
    }
  };
  if (typeof requestAnimationFrame !== "function") {
    afterFrame();
    return () => cancel();
  }
  const frame = requestAnimationFrame(afterFrame);
  cancel = () => cancelAnimationFrame(frame);
  return () => cancel();
}
