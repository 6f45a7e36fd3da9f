import { resizeTo } from "../native";

/** H: the tallest panel the page asks for, from the screen's available height. */
export function panelLimit(availableHeight: number | undefined): number {
  const a = availableHeight !== undefined && Number.isFinite(availableHeight) && availableHeight > 0
    ? availableHeight
    : 800;
  return Math.max(360, a - 48);
}

export function screenAvailableHeight(): number | undefined {
  try {
    return window.screen.availHeight;
  } catch {
    return undefined;
  }
}

/**
 * Asks for the panel to be as tall as `root` (at most `limit`), at most once per animation
 * frame. Returns the function that stops it.
 */
export function requestPanelHeights(root: Element, limit: number): () => void {
  let frame: number | null = null;
  const schedule = () => {
    if (frame !== null) cancelAnimationFrame(frame);
    frame = requestAnimationFrame(() => {
      frame = null;
      const height = Math.ceil(root.getBoundingClientRect().height);
      resizeTo(Math.min(height, limit)).catch(() => {});
    });
  };
  const observer = new ResizeObserver(schedule);
  observer.observe(root);
  schedule();
  return () => {
    observer.disconnect();
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
  };
}
