// What the status line reads out, and how a burst of client events reaches it.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { settle } from "./setup";

vi.mock("../../src/lib/announce", () => ({ announce: vi.fn(), setAnnouncers: vi.fn() }));
// The shared setup has loaded the stores with the real announcer: these get the stand-in.
vi.resetModules();
const { announce } = await import("../../src/lib/announce");
const { applyTunnelState, pollTunnelState } = await import("../../src/lib/poll");
const { stopFromOverview, startFromChoice } = await import("../../src/lib/tunnel");
const { flushTunnelEvents, queueTunnelChange } = await import("../../src/lib/tunnelEvents");
const { useTunnelStore } = await import("../../src/stores/tunnel");

const stub = () => window.__nativeStub;
const spoken = () => vi.mocked(announce).mock.calls.map(([text, error]) => (error ? `! ${text}` : text));
const ready = { url: "https://a.tavlin.dev", host: "a.tavlin.dev", target: "localhost:3000", inspector: null };
const live = { kind: "ready" as const, ...ready };

beforeEach(() => {
  useTunnelStore.setState(useTunnelStore.getInitialState(), true);
  vi.mocked(announce).mockClear();
});

describe("status read out", () => {
  it("Stop: Stopping…, then Stopped once the answer says no tunnel; later polls and the event say nothing", async () => {
    useTunnelStore.setState({ running: true, live, status: "Live · a.tavlin.dev" });
    stopFromOverview();
    await settle();
    let s = useTunnelStore.getState();
    expect([s.status, s.running, s.live]).toEqual(["Stopped", false, null]);
    applyTunnelState({ running: false, ready: null });
    queueTunnelChange({ live: null, running: false, status: { text: "Stopped", error: false } });
    flushTunnelEvents();
    expect(spoken()).toEqual(["Stopping…", "Stopped"]);
  });

  it("a stop's answer that comes after a new start changes nothing", async () => {
    const stop = stub().hold("stop_tunnel");
    useTunnelStore.setState({ running: true, live, status: "Live · a.tavlin.dev" });
    stopFromOverview();
    const started = startFromChoice("http", 3000, null, null);
    stop.release(null);
    await started;
    await settle();
    const s = useTunnelStore.getState();
    expect([s.status, s.running]).toEqual(["Starting…", true]);
    expect(spoken()).toEqual(["Stopping…", "Starting…"]);
  });

  it("a poll is silent, except that the tunnel has stopped", async () => {
    stub().on("tunnel_state", { running: true, ready });
    pollTunnelState();
    await settle();
    expect(useTunnelStore.getState().status).toBe("Live · a.tavlin.dev");
    pollTunnelState();
    await settle();
    expect(spoken()).toEqual([]);
    stub().on("tunnel_state", { running: false, ready: null });
    pollTunnelState();
    await settle();
    pollTunnelState();
    await settle();
    expect(useTunnelStore.getState().status).toBe("Stopped");
    expect(spoken()).toEqual(["Stopped"]);
  });

  it("the same validation message is read again on each press", async () => {
    await startFromChoice("http", 0, null, null);
    await startFromChoice("http", 0, null, null);
    await startFromChoice("http", 70000, null, null);
    expect(spoken()).toEqual(["! Enter a port.", "! Enter a port.", "! Port: a whole number from 1 to 65535."]);
  });
});

describe("a burst of client events", () => {
  afterEach(() => vi.useRealTimers());

  it("reaches the store once, as its latest state, within a frame or a short wait", async () => {
    vi.useFakeTimers();
    const writes = vi.fn();
    const unsubscribe = useTunnelStore.subscribe(writes);
    for (let i = 0; i < 5000; i++) {
      queueTunnelChange({ live: { ...live, url: `https://t${i}.tavlin.dev` }, running: true, status: { text: `Live · t${i}.tavlin.dev`, error: false } });
      queueTunnelChange({ status: { text: `upstream connection refused ${i}`, error: true } });
    }
    queueTunnelChange({ status: { text: "upstream connection refused", error: true } });
    expect(writes).not.toHaveBeenCalled();
    // No frame comes for a hidden panel; a short wait stands in for it.
    await vi.advanceTimersByTimeAsync(100);
    const s = useTunnelStore.getState();
    expect([s.live?.url, s.running, s.status, s.statusError]).toEqual(["https://t4999.tavlin.dev", true, "upstream connection refused", true]);
    expect(writes.mock.calls.length).toBeLessThanOrEqual(3);
    expect(spoken()).toEqual(["! upstream connection refused"]);
    // The client repeating the same error: nothing new to draw or read.
    writes.mockClear();
    queueTunnelChange({ status: { text: "upstream connection refused", error: true } });
    await vi.advanceTimersByTimeAsync(100);
    expect(writes).not.toHaveBeenCalled();
    expect(spoken()).toHaveLength(1);
    unsubscribe();
  });

  it("events still pending when the user stops are applied first, not on top of the stop", () => {
    useTunnelStore.setState({ running: true, live: null, status: "Starting…" });
    stub().hold("stop_tunnel");
    queueTunnelChange({ live, running: true, status: { text: "Live · a.tavlin.dev", error: false } });
    stopFromOverview();
    flushTunnelEvents();
    const s = useTunnelStore.getState();
    expect([s.status, s.running, s.stoppedHost]).toEqual(["Stopping…", false, "a.tavlin.dev"]);
  });
});
