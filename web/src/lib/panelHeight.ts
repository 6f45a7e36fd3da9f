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
 * Asks for the panel to be as tall as `root` would be if the window held all of it (at most
 * `limit`), at most once per animation frame. The frame is kept within the window, so while the
 * window is too short `root` is cut to it and `main` scrolls its `content`: what `main` hides is
 * added back. Returns the function that stops it.
 */
export function requestPanelHeights(root: Element, main: Element, content: Element, limit: number): () => void {
  let frame: number | null = null;
  const schedule = () => {
    if (frame !== null) cancelAnimationFrame(frame);
    frame = requestAnimationFrame(() => {
      frame = null;
      const hidden = Math.max(0, main.scrollHeight - main.clientHeight);
      const height = Math.ceil(root.getBoundingClientRect().height + hidden);
      resizeTo(Math.min(height, limit)).catch(() => {});
    });
  };
  const observer = new ResizeObserver(schedule);
  observer.observe(root);
  observer.observe(content);
  schedule();
  return () => {
    observer.disconnect();
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
  };
}
