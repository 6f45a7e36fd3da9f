// Thin wrappers for the application's own commands, one per command name. Answers the page reads
// are checked for their shape.
import { invoke } from "./bridge";
import { isAccount, isBool, isDomains, isTunnelList, isTunnelState } from "./checks";
import type { TunnelConfig } from "./types";

export const startTunnel = (config: TunnelConfig) => invoke<unknown>("start_tunnel", { config });
export const stopTunnel = () => invoke<unknown>("stop_tunnel");
export const tunnelState = () => invoke("tunnel_state", {}, isTunnelState);
export const authStatus = () => invoke("auth_status", {}, isBool);
export const validateAndStoreApiKey = (token: string) =>
  invoke("validate_and_store_api_key", { token }, isAccount);
export const currentAccount = () => invoke("current_account", {}, isAccount);
export const listTunnels = () => invoke("list_tunnels", {}, isTunnelList);
export const listDomains = () => invoke("list_domains", {}, isDomains);
export const openInspector = () => invoke<unknown>("open_inspector");
export const login = () => invoke<unknown>("login");
export const logout = () => invoke<unknown>("logout");
export const resizeTo = (height: number) => invoke<unknown>("resize_to", { height });
