/** The selectors, in order of preference, of the controls that take a removed control's place. */
export function refocusTo(...selectors: string[]): string {
  return selectors.join("|");
}

/**
 * When a focused control inside `root` is removed (Start turning into Stop, a deleted row), focus
 * would fall to the page body; it goes instead to the first present control named by the removed
 * one's `data-refocus` (see refocusTo).
 */
export function keepFocus(root: HTMLElement): () => void {
  let last: HTMLElement | null = null;
  const onFocusIn = (e: FocusEvent) => {
    last = e.target instanceof HTMLElement ? e.target : null;
  };
  const observer = new MutationObserver(() => {
    if (!last || last.isConnected) return;
    const lost = last;
    last = null;
    if (document.activeElement && document.activeElement !== document.body) return;
    for (const selector of (lost.dataset.refocus ?? "").split("|").filter(Boolean)) {
      const next = root.querySelector<HTMLElement>(selector);
      if (next) {
        next.focus();
        return;
      }
    }
  });
  root.addEventListener("focusin", onFocusIn);
  observer.observe(root, { childList: true, subtree: true });
  return () => {
    root.removeEventListener("focusin", onFocusIn);
    observer.disconnect();
  };
}

/** Scrolls the main area, and only it, so that `element` is whole in view. */
export function revealInMain(element: Element): void {
  const main = element.closest("main");
  if (!main) return;
  const box = element.getBoundingClientRect();
  const view = main.getBoundingClientRect();
  if (box.bottom > view.bottom) main.scrollTop += Math.min(box.bottom - view.bottom, box.top - view.top);
  else if (box.top < view.top) main.scrollTop -= view.top - box.top;
}
