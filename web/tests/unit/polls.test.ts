import { afterEach, describe, expect, it, vi } from "vitest";
import { startAccountLists } from "../../src/lib/accountLists";
import { applyTunnelState, pollTunnelState } from "../../src/lib/poll";
import { stopFromOverview } from "../../src/lib/tunnel";
import type { DomainsResponse, TunnelSummary } from "../../src/native";
import { useTunnelStore } from "../../src/stores/tunnel";
import { settle } from "./setup";

const stub = () => window.__nativeStub;
const ready = { url: "https://a.tavlin.dev", host: "a.tavlin.dev", target: "localhost:3000", inspector: "http://127.0.0.1:4040" };
const live = { kind: "ready" as const, ...ready };
const other = { kind: "ready" as const, url: "https://old.tavlin.dev", host: "old.tavlin.dev", target: "localhost:1", inspector: null };

describe("tunnel-state poll", () => {
  it.each([
    ["live tunnel: live replaced, status rewritten", { running: true, ready }, { running: false, live: other, status: "Stopping…", statusError: true }, { running: true, live, status: "Live · a.tavlin.dev", statusError: false }],
    ["the same tunnel still live: a message shown meanwhile is kept", { running: true, ready }, { running: true, live, status: "upstream connection refused", statusError: true }, { running: true, live, status: "upstream connection refused", statusError: true }],
    ["another tunnel live: status rewritten", { running: true, ready }, { running: true, live: other, status: "x", statusError: true }, { running: true, live, status: "Live · a.tavlin.dev", statusError: false }],
    ["start in progress: only running", { running: true, ready: null }, { running: false, live: other, status: "Starting…", statusError: false }, { running: true, live: other, status: "Starting…", statusError: false }],
    // A status that claims a tunnel (or its stop) is not left standing once none runs.
    ["none running after a stop from the tray: Stopped", { running: false, ready: null }, { running: true, live, status: "Live · a.tavlin.dev", statusError: false }, { running: false, live: null, status: "Stopped", statusError: false }],
    ["none running after Stop: Stopped", { running: false, ready: null }, { running: false, live, status: "Stopping…", statusError: false }, { running: false, live: null, status: "Stopped", statusError: false }],
    ["none running: an error stays to be read", { running: false, ready: null }, { running: true, live, status: "upstream connection refused", statusError: true }, { running: false, live: null, status: "upstream connection refused", statusError: true }],
    ["none running: a start under way keeps its status", { running: false, ready: null }, { running: true, live: null, status: "Starting…", statusError: false }, { running: false, live: null, status: "Starting…", statusError: false }],
    ["not running with a stale ready record", { running: false, ready }, { running: true, live: other, status: "x", statusError: true }, { running: false, live: null, status: "x", statusError: true }],
    // An address that would read otherwise than Copy and Open use is not shown.
    ["live with a right-to-left override in the host", { running: true, ready: { ...ready, url: "https://a\u202eved.tavlin.dev", host: "a\u202eved.tavlin.dev" } }, { running: true, live, status: "x", statusError: true }, { running: true, live: null, status: "x", statusError: true }],
  ])("%s", (_, dto, before, after) => {
    useTunnelStore.setState(before);
    applyTunnelState(dto);
    const { running, live: l, status, statusError } = useTunnelStore.getState();
    expect({ running, live: l, status, statusError }).toEqual(after);
  });

  it("each live answer is a new record (the QR code is drawn again)", () => {
    applyTunnelState({ running: true, ready });
    const first = useTunnelStore.getState().live;
    applyTunnelState({ running: true, ready });
    expect(useTunnelStore.getState().live).not.toBe(first);
  });

  it("a failed poll changes nothing", async () => {
    stub().fail("tunnel_state", "poisoned lock: another task failed inside");
    useTunnelStore.setState({ running: true, live, status: "Live · a.tavlin.dev" });
    pollTunnelState();
    await settle();
    const s = useTunnelStore.getState();
    expect([s.running, s.live, s.status]).toEqual([true, live, "Live · a.tavlin.dev"]);
  });

  it("a poll sent before a stop and answered after it is dropped; the next poll decides", async () => {
    const polls = stub().hold("tunnel_state");
    stub().hold("stop_tunnel");
    useTunnelStore.setState({ running: true, live, status: "Live · a.tavlin.dev" });
    pollTunnelState();
    stopFromOverview();
    polls.release({ running: true, ready });
    await settle();
    let s = useTunnelStore.getState();
    expect([s.running, s.live, s.status]).toEqual([false, live, "Stopping…"]);
    pollTunnelState();
    polls.release({ running: false, ready: null });
    await settle();
    s = useTunnelStore.getState();
    expect([s.running, s.live, s.status]).toEqual([false, null, "Stopped"]);
  });

  it("starts no poll while the last one has not answered", async () => {
    const polls = stub().hold("tunnel_state");
    for (let i = 0; i < 5; i++) pollTunnelState();
    expect(polls.count()).toBe(1);
    polls.release({ running: false, ready: null });
    await settle();
    pollTunnelState();
    expect(polls.count()).toBe(1);
    expect(stub().callsOf("tunnel_state")).toHaveLength(2);
  });
});

describe("account lists", () => {
  afterEach(() => vi.useRealTimers());
  const tunnel = (host: string): TunnelSummary => ({ id: host, host, url: `https://${host}`, target: "localhost:1", protocol: "http", started_at: "2026-01-01T00:00:00Z" });
  const domains: DomainsResponse = { apex: "tavlin.dev", reserved_subdomains: [{ subdomain: "api", host: "api.tavlin.dev" }], custom_domains: [{ hostname: "shop.example.com" }] };

  it("signed out: domains emptied, tunnels kept, nothing invoked", () => {
    useTunnelStore.setState({ domains, tunnels: [tunnel("a")] });
    startAccountLists(false)();
    const s = useTunnelStore.getState();
    expect(s.domains).toEqual({ apex: "", reserved_subdomains: [], custom_domains: [] });
    expect(s.tunnels).toEqual([tunnel("a")]);
    expect(stub().calls).toEqual([]);
  });

  it("signed in: tunnels now and every 5000 ms, domains once; nothing after stop", async () => {
    vi.useFakeTimers();
    let n = 0;
    stub().on("list_tunnels", () => [tunnel(`t${++n}`)]);
    stub().on("list_domains", domains);
    const stop = startAccountLists(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(useTunnelStore.getState().tunnels).toEqual([tunnel("t1")]);
    expect(useTunnelStore.getState().domains).toEqual(domains);
    await vi.advanceTimersByTimeAsync(4999);
    expect(stub().callsOf("list_tunnels")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(useTunnelStore.getState().tunnels).toEqual([tunnel("t2")]);
    stop();
    await vi.advanceTimersByTimeAsync(20000);
    expect(stub().callsOf("list_tunnels")).toHaveLength(2);
    expect(stub().callsOf("list_domains")).toHaveLength(1);
  });

  it("a slow service: ticks ask for nothing more, and a view shown again joins the call under way", async () => {
    vi.useFakeTimers();
    const tunnels = stub().hold("list_tunnels");
    const domainAnswers = stub().hold("list_domains");
    const first = startAccountLists(true);
    await vi.advanceTimersByTimeAsync(60000);
    first();
    const second = startAccountLists(true);
    await vi.advanceTimersByTimeAsync(0);
    expect([stub().callsOf("list_tunnels").length, stub().callsOf("list_domains").length]).toEqual([1, 1]);
    tunnels.release([tunnel("slow")]);
    domainAnswers.release(domains);
    await vi.advanceTimersByTimeAsync(0);
    expect(useTunnelStore.getState().tunnels).toEqual([tunnel("slow")]);
    expect(useTunnelStore.getState().domains).toEqual(domains);
    // Answered: the next tick asks again.
    stub().on("list_tunnels", [tunnel("next")]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(useTunnelStore.getState().tunnels).toEqual([tunnel("next")]);
    second();
  });

  it("drops answers that arrive after the view was left or signedIn changed", async () => {
    const tunnels = stub().hold("list_tunnels");
    const domainAnswers = stub().hold("list_domains");
    const stop = startAccountLists(true);
    stop();
    tunnels.release([tunnel("late")]);
    domainAnswers.release(domains);
    await settle();
    const s = useTunnelStore.getState();
    expect(s.tunnels).toEqual([]);
    expect(s.domains.custom_domains).toEqual([]);
  });

  it("failures: the last list stays; a domain failure warns with the failure", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    useTunnelStore.setState({ tunnels: [tunnel("kept")], domains });
    stub().fail("list_tunnels", "Server returned 500 Internal Server Error");
    stub().fail("list_domains", "Not signed in.");
    const stop = startAccountLists(true);
    await settle();
    stop();
    expect(useTunnelStore.getState().tunnels).toEqual([tunnel("kept")]);
    expect(useTunnelStore.getState().domains).toEqual(domains);
    expect(warn).toHaveBeenCalledWith("listDomains failed; host picker stays empty", "Not signed in.");
    warn.mockRestore();
  });
});
