// Thin wrappers for the application's own commands, one per command name.
import { invoke } from "./bridge";
import type {
  DomainsResponse,
  MeResponse,
  TunnelConfig,
  TunnelStateDto,
  TunnelSummary,
} from "./types";

export const startTunnel = (config: TunnelConfig) => invoke<null>("start_tunnel", { config });
export const stopTunnel = () => invoke<null>("stop_tunnel");
export const tunnelState = () => invoke<TunnelStateDto>("tunnel_state");
export const authStatus = () => invoke<boolean>("auth_status");
export const validateAndStoreApiKey = (token: string) =>
  invoke<MeResponse>("validate_and_store_api_key", { token });
export const currentAccount = () => invoke<MeResponse>("current_account");
export const listTunnels = () => invoke<TunnelSummary[]>("list_tunnels");
export const listDomains = () => invoke<DomainsResponse>("list_domains");
export const openInspector = () => invoke<null>("open_inspector");
export const login = () => invoke<null>("login");
export const logout = () => invoke<null>("logout");
export const resizeTo = (height: number) => invoke<null>("resize_to", { height });
