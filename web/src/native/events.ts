// Event subscriptions through the event facility; payloads arrive via the bridge's deliver().
import { bridge, invoke, malformed } from "./bridge";
import { anything, isNumber, type Check } from "./checks";

export type Unlisten = () => void;

export const eventListen = (event: string, handler: number) =>
  invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler }, isNumber);
export const eventUnlisten = (event: string, eventId: number) =>
  invoke<unknown>("plugin:event|unlisten", { event, eventId });

/**
 * Subscribes to `event` from every source; resolves, once subscribed, to the function that ends it.
 * A payload that fails `check` is reported and not handled.
 */
export async function listen<T>(
  event: string,
  onPayload: (payload: T) => void,
  check: Check<T> = anything as Check<T>,
): Promise<Unlisten> {
  const b = bridge();
  const handler = b.register((message) => {
    if (check(message.payload)) onPayload(message.payload);
    else malformed(`${event} event`);
  });
  let eventId: number;
  try {
    eventId = await eventListen(event, handler);
  } catch (reason) {
    b.unregister(handler);
    console.warn(`not subscribed to ${event}:`, reason);
    throw reason;
  }
  return () => {
    b.unregister(handler);
    eventUnlisten(event, eventId).catch(() => {});
  };
}
