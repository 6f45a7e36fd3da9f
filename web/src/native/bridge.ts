// The page's only way to the native side: the injected window.__tavlinBridge.

export interface BridgeMessage {
  event: string;
  id: number;
  payload: unknown;
}

export interface TavlinBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  register(fn: (message: BridgeMessage) => void): number;
  unregister(n: number): void;
  deliver(n: number, message: BridgeMessage): boolean;
}

declare global {
  interface Window {
    __tavlinBridge?: TavlinBridge;
  }
}

export function bridge(): TavlinBridge {
  const b = window.__tavlinBridge;
  if (!b) throw new Error("native bridge unavailable");
  return b;
}

/** Converts a failure to the text the page shows. */
export function failureText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "object" && reason !== null) {
    const message = (reason as { message?: unknown }).message;
    if (typeof message === "string") return message;
    try {
      return JSON.stringify(reason);
    } catch {
      /* falls through */
    }
  }
  return String(reason);
}

let reportMalformed: (text: string) => void = () => {};

/** Where the text about a malformed answer or event goes (the status line), besides the caller. */
export function onMalformed(report: (text: string) => void): void {
  reportMalformed = report;
}

/** Reports a malformed answer or event; gives the text, for callers that treat it as a failure. */
export function malformed(what: string): string {
  const text = `Unexpected ${what} from the application.`;
  reportMalformed(text);
  return text;
}

/**
 * Calls a native command; rejects with the failure as text. With a `check`, an answer of another
 * shape is a failure too, and is reported.
 */
export async function invoke<T>(
  cmd: string,
  args: Record<string, unknown> = {},
  check?: (answer: unknown) => answer is T,
): Promise<T> {
  let answer: unknown;
  try {
    answer = await bridge().invoke(cmd, args);
  } catch (reason) {
    throw failureText(reason);
  }
  if (check && !check(answer)) throw malformed(`answer to ${cmd}`);
  return answer as T;
}
