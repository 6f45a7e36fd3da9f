// Shape checks for what the native side answers and emits. The page reads only these members;
// anything else in a record is left alone.
import type {
  DeviceStart,
  DomainsResponse,
  MeResponse,
  ReadyInfo,
  TunnelStateDto,
  TunnelSummary,
  UpdateRecord,
} from "./types";

export type Check<T> = (v: unknown) => v is T;

type Fields = Record<string, unknown>;
const isRecord = (v: unknown): v is Fields => typeof v === "object" && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === "string";
const isTextOrNone = (v: unknown) => v === null || v === undefined || typeof v === "string";
const listOf =
  <T>(check: Check<T>): Check<T[]> =>
  (v): v is T[] =>
    Array.isArray(v) && v.every(check);

export const anything = (_: unknown): _ is unknown => true;
export const isBool = (v: unknown): v is boolean => typeof v === "boolean";
export const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
export { isText };

// A QR code needs a URL to draw, and the status line a host to show.
export const isReadyInfo = (v: unknown): v is ReadyInfo =>
  isRecord(v) && isText(v.url) && v.url !== "" && isText(v.host) && v.host !== "" && isTextOrNone(v.inspector);

export const isTunnelState = (v: unknown): v is TunnelStateDto =>
  isRecord(v) && isBool(v.running) && (v.ready === null || v.ready === undefined || isReadyInfo(v.ready));

export const isTunnelList = listOf(
  (v): v is TunnelSummary =>
    isRecord(v) && isText(v.host) && isText(v.url) && isText(v.target) && isText(v.protocol),
);

export const isDomains = (v: unknown): v is DomainsResponse =>
  isRecord(v) &&
  listOf((r): r is { subdomain: string; host: string } => isRecord(r) && isText(r.subdomain))(v.reserved_subdomains) &&
  listOf((d): d is { hostname: string } => isRecord(d) && isText(d.hostname))(v.custom_domains);

export const isAccount = (v: unknown): v is MeResponse =>
  isRecord(v) &&
  isText(v.email) &&
  isTextOrNone(v.name) &&
  (v.current_team === null ||
    v.current_team === undefined ||
    (isRecord(v.current_team) && isText(v.current_team.name) && isTextOrNone(v.current_team.plan)));

export const isUpdateOrNone = (v: unknown): v is UpdateRecord | null =>
  v === null || (isRecord(v) && isText(v.version) && isNumber(v.rid));

export const isDeviceStart = (v: unknown): v is DeviceStart => isRecord(v) && isText(v.user_code);

export const isStoredPair = (v: unknown): v is [unknown, boolean] =>
  Array.isArray(v) && v.length === 2 && isBool(v[1]);
