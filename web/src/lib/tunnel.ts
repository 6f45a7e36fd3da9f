import { failureText, openInspector, startTunnel, stopTunnel, type Protocol } from "../native";
import { useTunnelStore } from "../stores/tunnel";

export interface HostChoice {
  domain: string | null;
  subdomain: string | null;
  error?: string;
}

export const SUBDOMAIN_ERROR = "Subdomain: lowercase letters, numbers and hyphens only.";
const subdomainPattern = /^[a-z0-9-]{1,63}$/;

export function parseHostChoice(
  subdomain: string | null | undefined,
  domain: string | null | undefined,
): HostChoice {
  const d = domain?.trim() ?? "";
  if (d !== "") return { domain: d.toLowerCase(), subdomain: null };
  const candidate = subdomain?.trim().toLowerCase() || null;
  if (candidate !== null && !subdomainPattern.test(candidate)) {
    return { domain: null, subdomain: null, error: SUBDOMAIN_ERROR };
  }
  return { domain: null, subdomain: candidate };
}

/** Starts a tunnel from the form's or a preset's choice. */
export async function startFromChoice(
  protocol: Protocol,
  port: number,
  subdomain: string | null,
  domain: string | null,
): Promise<void> {
  const s = useTunnelStore.getState();
  if (!port || Number.isNaN(port)) {
    s.setStatus("Enter a port.", true);
    return;
  }
  const choice = parseHostChoice(subdomain, domain);
  if (choice.error) {
    s.setStatus(choice.error, true);
    return;
  }
  s.setStoppedHost(null);
  s.setRunning(true);
  s.setStatus("Starting…");
  try {
    await startTunnel({ protocol, port, subdomain: choice.subdomain, domain: choice.domain });
  } catch (reason) {
    s.setRunning(false);
    s.setStatus(`Error: ${failureText(reason)}`, true);
  }
}

/** Stops the running tunnel without waiting for the answer. */
export function stopFromOverview(): void {
  const s = useTunnelStore.getState();
  s.setStoppedHost(s.live?.host ?? null);
  s.setRunning(false);
  s.setStatus("Stopping…");
  // The next poll shows what really happened; the log keeps why the stop was refused.
  stopTunnel().catch((reason) => console.warn("The tunnel could not be stopped:", failureText(reason)));
}

/** Opens the request inspector; a refusal shows in the status line. */
export async function inspectFromOverview(): Promise<void> {
  try {
    await openInspector();
  } catch (reason) {
    console.error("The inspector could not be opened:", reason);
    useTunnelStore.getState().setStatus(`Error: ${failureText(reason)}`, true);
  }
}
