import { tunnelState, type TunnelStateDto } from "../native";
import { useTunnelStore } from "../stores/tunnel";

export const TUNNEL_STATE_INTERVAL_MS = 4000;

/**
 * What one tunnel-state answer does to the tunnel store. The status line is written only when the
 * answer changes what is known (a tunnel newly running or another URL), so a message shown while
 * the same tunnel stays live is kept.
 */
export function applyTunnelState({ running, ready }: TunnelStateDto): void {
  const s = useTunnelStore.getState();
  const changed = !s.running || s.live?.url !== ready?.url;
  s.setRunning(running);
  if (running && ready) {
    s.setLive({ kind: "ready", ...ready });
    if (changed) s.setStatus(`Live · ${ready.host}`);
  } else if (!running) {
    s.setLive(null);
  }
}

export function pollTunnelState(): void {
  tunnelState().then(applyTunnelState, () => {});
}
