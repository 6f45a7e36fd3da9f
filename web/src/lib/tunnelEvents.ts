import type { LiveTunnel } from "../native";
import { useTunnelStore } from "../stores/tunnel";

// The client's events can arrive far faster than the page draws. Each one only merges its effect
// into one pending change (the latest state wins); the change reaches the store at most once a
// frame, or after a short wait where no frame comes (a hidden panel).
interface Change {
  live?: LiveTunnel | null;
  running?: boolean;
  status?: { text: string; error: boolean };
}

const HIDDEN_PAGE_WAIT_MS = 100;
let pending: Change | null = null;
let frame = 0;
let timer = 0;

export function queueTunnelChange(change: Change): void {
  pending = { ...pending, ...change };
  if (timer) return;
  frame = requestAnimationFrame(flushTunnelEvents);
  timer = window.setTimeout(flushTunnelEvents, HIDDEN_PAGE_WAIT_MS);
}

/**
 * Applies the pending change now. Callers that act on the tunnel store (a poll answer, the user's
 * start or stop) flush first, so that older events never land on top of newer state.
 */
export function flushTunnelEvents(): void {
  cancelAnimationFrame(frame);
  clearTimeout(timer);
  frame = timer = 0;
  const change = pending;
  if (!change) return;
  pending = null;
  const s = useTunnelStore.getState();
  if (change.live !== undefined) s.setLive(change.live);
  if (change.running !== undefined) s.setRunning(change.running);
  const status = change.status;
  // The same text again (a client repeating its error) is neither drawn nor read out again.
  if (status && (status.text !== s.status || status.error !== s.statusError)) {
    s.setStatus(status.text, status.error);
  }
}
