import { failureText, openInspector, startTunnel, stopTunnel, type Protocol } from "../native";
import { useTunnelStore } from "../stores/tunnel";
import { isLatestAction, noTunnelReported, tunnelActionTaken } from "./poll";
import { flushTunnelEvents } from "./tunnelEvents";

export interface HostChoice {
  domain: string | null;
  subdomain: string | null;
  error?: string;
}

export const SUBDOMAIN_ERROR = "Subdomain: lowercase letters, numbers and hyphens only.";
const subdomainPattern = /^[a-z0-9-]{1,63}$/;
export const PORT_ERROR = "Port: a whole number from 1 to 65535.";

/** What is wrong with a port, in the user's words, or null when it can be sent. */
export function portProblem(port: number): string | null {
  if (!port || Number.isNaN(port)) return "Enter a port.";
  if (!Number.isInteger(port) || port < 1 || port > 65535) return PORT_ERROR;
  return null;
}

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
  flushTunnelEvents();
  const s = useTunnelStore.getState();
  const problem = portProblem(port);
  if (problem) {
    s.setStatus(problem, true);
    return;
  }
  const choice = parseHostChoice(subdomain, domain);
  if (choice.error) {
    s.setStatus(choice.error, true);
    return;
  }
  tunnelActionTaken();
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

/** Stops the running tunnel; the form comes back at once, "Stopped" once the native side has. */
export function stopFromOverview(): void {
  flushTunnelEvents();
  const action = tunnelActionTaken();
  const s = useTunnelStore.getState();
  s.setStoppedHost(s.live?.host ?? null);
  s.setRunning(false);
  s.setStatus("Stopping…");
  stopTunnel().then(
    // Unless the user has started again meanwhile, the answer says no tunnel runs.
    () => isLatestAction(action) && noTunnelReported(),
    // The next poll shows what really happened; the log keeps why the stop was refused.
    (reason) => console.warn("The tunnel could not be stopped:", failureText(reason)),
  );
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
