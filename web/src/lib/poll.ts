import { tunnelState, type TunnelStateDto } from "../native";
import { useTunnelStore } from "../stores/tunnel";

export const TUNNEL_STATE_INTERVAL_MS = 4000;

/** What one tunnel-state answer does to the tunnel store. */
export function applyTunnelState({ running, ready }: TunnelStateDto): void {
  const s = useTunnelStore.getState();
  s.setRunning(running);
  if (running && ready) {
    s.setLive({ kind: "ready", ...ready });
    s.setStatus(`Live · ${ready.host}`);
  } else if (!running) {
    s.setLive(null);
  }
}

export function pollTunnelState(): void {
  tunnelState().then(applyTunnelState, () => {});
}
