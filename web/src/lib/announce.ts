// Message lines that appear and change under the user's eyes are read out through two always
// present live regions (a region that is itself drawn anew is not reliably read), and through the
// window: the desktop's web view tells screen readers nothing when a live region's text changes.
import { invoke } from "../native";

let regions: { polite: HTMLElement; assertive: HTMLElement } | null = null;
let pending = 0;

export function setAnnouncers(polite: HTMLElement, assertive: HTMLElement): void {
  regions = { polite, assertive };
}

/** Reads `text` out, politely, or at once for an error; an empty text says nothing. */
export function announce(text: string, error = false): void {
  if (!regions || !text) return;
  const region = error ? regions.assertive : regions.polite;
  const other = error ? regions.polite : regions.assertive;
  other.textContent = "";
  // Emptied first, so the same text said twice is read twice.
  region.textContent = "";
  clearTimeout(pending);
  pending = window.setTimeout(() => {
    region.textContent = text;
  }, 50);
  // A shell without the command (a browser) has the live regions alone.
  invoke<unknown>("announce", { text }).catch(() => {});
}
