// Event subscriptions through the event facility; payloads arrive via the bridge's deliver().
import { bridge, invoke } from "./bridge";

export type Unlisten = () => void;

export const eventListen = (event: string, handler: number) =>
  invoke<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler });
export const eventUnlisten = (event: string, eventId: number) =>
  invoke<null>("plugin:event|unlisten", { event, eventId });

/** Subscribes to `event` from every source; resolves, once subscribed, to the function that ends it. */
export async function listen<T>(event: string, onPayload: (payload: T) => void): Promise<Unlisten> {
  const b = bridge();
  const handler = b.register((message) => onPayload(message.payload as T));
  let eventId: number;
  try {
    eventId = await eventListen(event, handler);
  } catch (reason) {
    b.unregister(handler);
    throw reason;
  }
  return () => {
    b.unregister(handler);
    eventUnlisten(event, eventId).catch(() => {});
  };
}
