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
  return String(reason);
}

/** Calls a native command; rejects with the failure as text. */
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await bridge().invoke(cmd, args)) as T;
  } catch (reason) {
    throw failureText(reason);
  }
}
