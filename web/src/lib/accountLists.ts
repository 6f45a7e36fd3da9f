import { listDomains, listTunnels } from "../native";
import { emptyDomains, useTunnelStore } from "../stores/tunnel";

export const TUNNEL_LIST_INTERVAL_MS = 5000;

/**
 * The overview's account lists for one span of (view shown, `signedIn` unchanged). Answers that
 * arrive after the returned stop function has run are dropped.
 */
export function startAccountLists(signedIn: boolean): () => void {
  const s = useTunnelStore.getState();
  if (!signedIn) {
    s.setDomains(emptyDomains());
    return () => {};
  }
  let current = true;
  const fetchTunnels = () => {
    listTunnels().then(
      (tunnels) => current && useTunnelStore.getState().setTunnels(tunnels),
      () => {},
    );
  };
  fetchTunnels();
  const timer = setInterval(fetchTunnels, TUNNEL_LIST_INTERVAL_MS);
  listDomains().then(
    (domains) => current && useTunnelStore.getState().setDomains(domains),
    (reason) => console.warn("listDomains failed; host picker stays empty", reason),
  );
  return () => {
    current = false;
    clearInterval(timer);
  };
}
