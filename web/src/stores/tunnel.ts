import { create } from "zustand";
import { failureText, type DomainsResponse, type LiveTunnel, type Protocol, type TunnelSummary } from "../native";
import { announce } from "../lib/announce";
import { uuidV4 } from "../lib/utils";
import { presetsFile } from "./files";

export interface Preset {
  name: string;
  protocol: Protocol;
  port: number;
  subdomain: string | null;
  domain: string | null;
  id: string;
}

export type PresetRecord = Omit<Preset, "id">;

export const emptyDomains = (): DomainsResponse => ({
  apex: "",
  reserved_subdomains: [],
  custom_domains: [],
});

export interface TunnelStore {
  live: LiveTunnel | null;
  running: boolean;
  status: string;
  statusError: boolean;
  signedIn: boolean;
  tunnels: TunnelSummary[];
  domains: DomainsResponse;
  presets: Preset[];
  stoppedHost: string | null;
  setLive(live: LiveTunnel | null): void;
  setRunning(running: boolean): void;
  setStoppedHost(host: string | null): void;
  setStatus(text: string, error?: boolean): void;
  setSignedIn(signedIn: boolean): void;
  setTunnels(tunnels: TunnelSummary[]): void;
  setDomains(domains: DomainsResponse): void;
  loadPresets(): Promise<void>;
  addPreset(record: PresetRecord): Promise<void>;
  updatePreset(id: string, record: PresetRecord): Promise<void>;
  removePreset(id: string): Promise<void>;
}

const textOrNone = (v: unknown) => v === undefined || v === null || typeof v === "string";

// The file is the user's to edit: an entry the overview could not draw or start is left out.
function isPreset(v: unknown): v is Preset {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return false;
  const p = v as Record<string, unknown>;
  return (
    typeof p.name === "string" &&
    (p.protocol === "http" || p.protocol === "tcp") &&
    typeof p.port === "number" &&
    textOrNone(p.subdomain) &&
    textOrNone(p.domain) &&
    typeof p.id === "string"
  );
}

// The in-memory list has changed already and stays; the user learns the file did not.
async function writePresets(presets: Preset[], setStatus: (text: string, error: boolean) => void): Promise<void> {
  try {
    await presetsFile.set("presets", presets);
    await presetsFile.save();
  } catch (reason) {
    console.error("Presets could not be saved:", reason);
    setStatus(`Error: ${failureText(reason)}`, true);
  }
}

export const useTunnelStore = create<TunnelStore>()((set, get) => ({
  live: null,
  running: false,
  status: "Idle",
  statusError: false,
  signedIn: false,
  tunnels: [],
  domains: emptyDomains(),
  presets: [],
  stoppedHost: null,
  setLive: (live) => set({ live }),
  setRunning: (running) => set({ running }),
  setStoppedHost: (stoppedHost) => set({ stoppedHost }),
  // Every status written this way is also read out (errors at once); the tunnel-state poll's
  // quiet refreshes set the fields directly.
  setStatus: (status, error = false) => {
    set({ status, statusError: error });
    announce(status, error);
  },
  setSignedIn: (signedIn) => set({ signedIn }),
  setTunnels: (tunnels) => set({ tunnels }),
  setDomains: (domains) => set({ domains }),
  async loadPresets() {
    try {
      const stored = await presetsFile.get<unknown>("presets");
      set({ presets: Array.isArray(stored) ? stored.filter(isPreset) : [] });
    } catch (reason) {
      // Read at start-up, not on a user's action: the list keeps its value and the log says why.
      console.error("Presets could not be read:", reason);
    }
  },
  async addPreset(record) {
    const presets = [...get().presets, { ...record, id: uuidV4() }];
    set({ presets });
    await writePresets(presets, get().setStatus);
  },
  async updatePreset(id, record) {
    const presets = get().presets.map((p) => (p.id === id ? { ...record, id } : p));
    set({ presets });
    await writePresets(presets, get().setStatus);
  },
  async removePreset(id) {
    const presets = get().presets.filter((p) => p.id !== id);
    set({ presets });
    await writePresets(presets, get().setStatus);
  },
}));
