import { authStatus, isReadyInfo, isText, listen, onMalformed, type LiveTunnel } from "../native";
import { useSettingsStore } from "../stores/settings";
import { useTunnelStore } from "../stores/tunnel";
import { useViewStore } from "../stores/view";
import { pollTunnelState, TUNNEL_STATE_INTERVAL_MS } from "./poll";
import { silentUpdate } from "./update";

const ignore = () => {};

function refreshSignedIn(): void {
  authStatus().then((signedIn) => useTunnelStore.getState().setSignedIn(signedIn), ignore);
}

/** The frame's one-time start: preferences, presets, state, update, subscriptions. Runs for the page's life. */
export function startFrame(): void {
  const tunnel = () => useTunnelStore.getState();
  onMalformed((text) => tunnel().setStatus(text, true));
  useSettingsStore.getState().hydrate();
  tunnel().loadPresets();
  refreshSignedIn();
  pollTunnelState();
  setInterval(pollTunnelState, TUNNEL_STATE_INTERVAL_MS);
  silentUpdate();
  // A refused subscription is logged by listen(); the page goes on without it.
  listen<LiveTunnel>(
    "tavlin://ready",
    (live) => {
      tunnel().setLive({ ...live, kind: "ready" });
      tunnel().setRunning(true);
      tunnel().setStatus(`Live · ${live.host}`);
    },
    isReadyInfo as (v: unknown) => v is LiveTunnel,
  ).catch(ignore);
  listen("tavlin://stopped", () => {
    tunnel().setLive(null);
    tunnel().setRunning(false);
    tunnel().setStatus("Stopped");
  }).catch(ignore);
  listen("tavlin://error", (message) => tunnel().setStatus(message, true), isText).catch(ignore);
  listen("tavlin://logged-in", refreshSignedIn).catch(ignore);
  listen<string>("tray:navigate", (view) =>
    useViewStore.getState().setActiveView(view === "settings" ? "settings" : "overview"),
  ).catch(ignore);
}
