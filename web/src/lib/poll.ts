import { tunnelState, type TunnelStateDto } from "../native";
import { useTunnelStore } from "../stores/tunnel";
import { refusedAddress } from "./address";
import { oneAtATime } from "./calls";
import { flushTunnelEvents } from "./tunnelEvents";

export const TUNNEL_STATE_INTERVAL_MS = 4000;

// Advanced by every start and stop from the page: a poll answer sent before one of them describes
// a state the user has already left, and is dropped.
let actions = 0;

export function tunnelActionTaken(): number {
  return ++actions;
}

export function isLatestAction(n: number): boolean {
  return n === actions;
}

/** Statuses that claim a tunnel (or its stop) which a report of no tunnel makes untrue. */
const claimsTunnel = (status: string, error: boolean) =>
  !error && (status === "Stopping…" || status.startsWith("Live · "));

/** Once the native side reports no tunnel, a status that still claims one says "Stopped". */
export function noTunnelReported(): void {
  const s = useTunnelStore.getState();
  s.setLive(null);
  s.setRunning(false);
  if (claimsTunnel(s.status, s.statusError)) s.setStatus("Stopped");
}

/**
 * What one tunnel-state answer does to the tunnel store. The status line is written only when the
 * answer changes what is known (a tunnel newly running or another URL), so a message shown while
 * the same tunnel stays live is kept. A poll reads nothing out, except that the tunnel stopped.
 */
export function applyTunnelState({ running, ready }: TunnelStateDto): void {
  flushTunnelEvents();
  if (!running) {
    noTunnelReported();
    return;
  }
  const s = useTunnelStore.getState();
  const changed = !s.running || s.live?.url !== ready?.url;
  s.setRunning(true);
  if (!ready) return;
  if (refusedAddress(ready.url, ready.host) !== null) {
    s.setLive(null);
    return;
  }
  s.setLive({ kind: "ready", ...ready });
  if (changed) useTunnelStore.setState({ status: `Live · ${ready.host}`, statusError: false });
}

const poll = oneAtATime(tunnelState);

/** Asks for the tunnel state, unless the previous poll has not answered yet. */
export function pollTunnelState(): void {
  if (poll.busy) return;
  const sent = actions;
  poll.run().then((dto) => isLatestAction(sent) && applyTunnelState(dto), () => {});
}
