// Records exchanged with the native side (lower snake case keys, as the native side writes them).

export type Protocol = "http" | "tcp";

export interface TunnelConfig {
  protocol: Protocol;
  port: number;
  subdomain: string | null;
  domain: string | null;
}

export interface ReadyInfo {
  url: string;
  host: string;
  target: string;
  inspector: string | null;
}

/** The ready event's record; the page keeps it as the live tunnel. */
export interface LiveTunnel extends ReadyInfo {
  kind: "ready";
}

export interface TunnelStateDto {
  running: boolean;
  ready: ReadyInfo | null;
}

export interface Team {
  name: string;
  slug: string | null;
  plan: string | null;
}

export interface MeResponse {
  email: string;
  name: string | null;
  current_team: Team | null;
  abilities: string[];
}

export interface TunnelSummary {
  id: string;
  host: string;
  url: string;
  target: string;
  protocol: string;
  started_at: string;
}

export interface ReservedSubdomain {
  subdomain: string;
  host: string;
}

export interface CustomDomain {
  hostname: string;
}

export interface DomainsResponse {
  apex: string;
  reserved_subdomains: ReservedSubdomain[];
  custom_domains: CustomDomain[];
}

export interface DeviceStart {
  device_code: string;
  user_code: string;
  verification_url: string;
  interval: number;
  expires_in: number;
}

/** What `plugin:updater|check` answers when an update exists; the page reads `version` and `rid`. */
export interface UpdateRecord {
  version: string;
  rid: number;
}
