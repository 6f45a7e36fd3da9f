import { authStatus, isReadyInfo, isText, listen, malformed, onMalformed } from "../native";
import { useSettingsStore } from "../stores/settings";
import { useTunnelStore } from "../stores/tunnel";
import { useViewStore } from "../stores/view";
import { refusedAddress } from "./address";
import { pollTunnelState, TUNNEL_STATE_INTERVAL_MS } from "./poll";
import { queueTunnelChange } from "./tunnelEvents";
import { silentUpdate } from "./update";

const ignore = () => {};

function refreshSignedIn(): void {
  authStatus().then((signedIn) => useTunnelStore.getState().setSignedIn(signedIn), ignore);
}

const errorStatus = (text: string) => ({ text, error: true });

function onReady(payload: unknown): void {
  if (!isReadyInfo(payload)) {
    // The previous tunnel's address and QR code would pass for this one's.
    queueTunnelChange({ live: null });
    malformed("tavlin://ready event");
    return;
  }
  const refused = refusedAddress(payload.url, payload.host);
  if (refused) {
    queueTunnelChange({ live: null, running: true, status: errorStatus(refused) });
    return;
  }
  queueTunnelChange({
    live: { ...payload, kind: "ready" },
    running: true,
    status: { text: `Live · ${payload.host}`, error: false },
  });
}

/** The frame's one-time start: preferences, presets, state, update, subscriptions. Runs for the page's life. */
export function startFrame(): void {
  onMalformed((text) => queueTunnelChange({ status: errorStatus(text) }));
  useSettingsStore.getState().hydrate();
  useTunnelStore.getState().loadPresets();
  refreshSignedIn();
  pollTunnelState();
  setInterval(pollTunnelState, TUNNEL_STATE_INTERVAL_MS);
  silentUpdate();
  // A refused subscription is logged by listen(); the page goes on without it.
  listen("tavlin://ready", onReady).catch(ignore);
  listen("tavlin://stopped", () =>
    queueTunnelChange({ live: null, running: false, status: { text: "Stopped", error: false } }),
  ).catch(ignore);
  listen("tavlin://error", (message) => queueTunnelChange({ status: errorStatus(message) }), isText).catch(ignore);
  listen("tavlin://logged-in", refreshSignedIn).catch(ignore);
  listen<string>("tray:navigate", (view) =>
    useViewStore.getState().setActiveView(view === "settings" ? "settings" : "overview"),
  ).catch(ignore);
}
