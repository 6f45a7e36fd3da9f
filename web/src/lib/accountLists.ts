import { listDomains, listTunnels } from "../native";
import { emptyDomains, useTunnelStore } from "../stores/tunnel";
import { oneAtATime } from "./calls";

export const TUNNEL_LIST_INTERVAL_MS = 5000;

// Shared by every span: a view shown again while a slow call is still out joins that call.
const tunnelList = oneAtATime(listTunnels);
const domainList = oneAtATime(listDomains);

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
    tunnelList.run().then(
      (tunnels) => current && useTunnelStore.getState().setTunnels(tunnels),
      () => {},
    );
  };
  fetchTunnels();
  // A tick while the last list has not come yet asks for nothing more.
  const timer = setInterval(() => tunnelList.busy || fetchTunnels(), TUNNEL_LIST_INTERVAL_MS);
  domainList.run().then(
    (domains) => current && useTunnelStore.getState().setDomains(domains),
    (reason) => console.warn("listDomains failed; host picker stays empty", reason),
  );
  return () => {
    current = false;
    clearInterval(timer);
  };
}
