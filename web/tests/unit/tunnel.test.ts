import { describe, expect, it, vi } from "vitest";
import { inspectFromOverview, parseHostChoice, PORT_ERROR, startFromChoice, stopFromOverview, SUBDOMAIN_ERROR } from "../../src/lib/tunnel";
import { useTunnelStore } from "../../src/stores/tunnel";
import { settle } from "./setup";

const stub = () => window.__nativeStub;

describe("parseHostChoice", () => {
  it.each([
    ["  MyApp ", "", { domain: null, subdomain: "myapp" }],
    ["", "", { domain: null, subdomain: null }],
    ["   ", "  ", { domain: null, subdomain: null }],
    [null, null, { domain: null, subdomain: null }],
    ["-", "", { domain: null, subdomain: "-" }],
    ["-edge-", "", { domain: null, subdomain: "-edge-" }],
    ["a".repeat(63), "", { domain: null, subdomain: "a".repeat(63) }],
    ["a".repeat(64), "", { domain: null, subdomain: null, error: SUBDOMAIN_ERROR }],
    ["my_app", "", { domain: null, subdomain: null, error: SUBDOMAIN_ERROR }],
    ["my.app", "", { domain: null, subdomain: null, error: SUBDOMAIN_ERROR }],
    ["bad_sub", " Tunnel.Example.COM ", { domain: "tunnel.example.com", subdomain: null }],
    ["", "not a domain!", { domain: "not a domain!", subdomain: null }],
  ])("(%j, %j)", (sub, domain, expected) => {
    expect(parseHostChoice(sub, domain)).toEqual(expected);
  });
});

describe("startFromChoice", () => {
  it.each([
    ["zero port", 0, null, null, "Enter a port."],
    ["port not a number", Number(""), null, null, "Enter a port."],
    ["NaN port", Number("x"), null, null, "Enter a port."],
    // Said in the user's words before the native side is asked (which would answer in its own).
    ["port above 65535", 70000, null, null, PORT_ERROR],
    ["port of 65536", 65536, null, null, PORT_ERROR],
    ["huge port", 1e30, null, null, PORT_ERROR],
    ["negative port", -5, null, null, PORT_ERROR],
    ["fractional port", 1.5, null, null, PORT_ERROR],
    ["bad subdomain", 3000, "no_way", null, SUBDOMAIN_ERROR],
  ])("refuses a %s without invoking anything", async (_, port, sub, domain, message) => {
    useTunnelStore.getState().setStoppedHost("old.tavlin.dev");
    await startFromChoice("http", port, sub, domain);
    const s = useTunnelStore.getState();
    expect([s.status, s.statusError, s.running, s.stoppedHost]).toEqual([message, true, false, "old.tavlin.dev"]);
    expect(stub().callsOf("start_tunnel")).toEqual([]);
  });

  it.each([
    ["http", 3000, " API ", null, { protocol: "http", port: 3000, subdomain: "api", domain: null }],
    ["http", 8080, "ignored", "Shop.Example.com", { protocol: "http", port: 8080, subdomain: null, domain: "shop.example.com" }],
    // The domain goes with a TCP request too; the client's argument vector leaves it out.
    ["tcp", 22, null, "shop.example.com", { protocol: "tcp", port: 22, subdomain: null, domain: "shop.example.com" }],
    ["http", 65535, null, null, { protocol: "http", port: 65535, subdomain: null, domain: null }],
    ["tcp", 1, null, null, { protocol: "tcp", port: 1, subdomain: null, domain: null }],
  ] as const)("%s %d %j %j sends the config", async (protocol, port, sub, domain, config) => {
    useTunnelStore.getState().setStoppedHost("old.tavlin.dev");
    const done = startFromChoice(protocol, port, sub, domain);
    let s = useTunnelStore.getState();
    expect([s.status, s.statusError, s.running, s.stoppedHost]).toEqual(["Starting…", false, true, null]);
    await done;
    expect(stub().callsOf("start_tunnel")).toEqual([{ config }]);
    s = useTunnelStore.getState();
    expect([s.status, s.running]).toEqual(["Starting…", true]);
  });

  it("shows a failed start after Error: and clears running", async () => {
    stub().fail("start_tunnel", "the tunnel client could not be started");
    await startFromChoice("http", 3000, null, null);
    const s = useTunnelStore.getState();
    expect([s.status, s.statusError, s.running]).toEqual([
      "Error: the tunnel client could not be started",
      true,
      false,
    ]);
  });
});

describe("stop from the overview", () => {
  it.each([
    ["live tunnel", { kind: "ready", url: "https://a.tavlin.dev", host: "a.tavlin.dev", target: "localhost:3000", inspector: null }, "a.tavlin.dev"],
    ["no live tunnel", null, null],
  ] as const)("with a %s", async (_, live, stoppedHost) => {
    const hold = stub().hold("stop_tunnel");
    useTunnelStore.setState({ live, running: true, status: "Live · x" });
    stopFromOverview();
    await settle();
    const s = useTunnelStore.getState();
    // Not waited for: the answer is still outstanding.
    expect(hold.count()).toBe(1);
    expect([s.stoppedHost, s.running, s.status, s.statusError, s.live]).toEqual([stoppedHost, false, "Stopping…", false, live]);
  });

  it("logs a refused stop and leaves the status line to the next poll", async () => {
    const logged = vi.spyOn(console, "warn").mockImplementation(() => {});
    stub().fail("stop_tunnel", "poisoned lock: another task failed inside");
    stopFromOverview();
    await settle();
    const s = useTunnelStore.getState();
    expect([s.status, s.statusError]).toEqual(["Stopping…", false]);
    expect(logged.mock.calls).toEqual([["The tunnel could not be stopped:", "poisoned lock: another task failed inside"]]);
    logged.mockRestore();
  });
});

describe("inspect from the overview", () => {
  it.each([
    ["opens", null, "Live · a.tavlin.dev", false, []],
    ["fails", "no handler for http", "Error: no handler for http", true, [["The inspector could not be opened:", "no handler for http"]]],
  ])("%s", async (_, failure, status, error, logs) => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    useTunnelStore.getState().setStatus("Live · a.tavlin.dev");
    if (failure !== null) stub().fail("open_inspector", failure);
    await inspectFromOverview();
    const s = useTunnelStore.getState();
    expect(stub().callsOf("open_inspector")).toEqual([{}]);
    expect([s.status, s.statusError]).toEqual([status, error]);
    expect(logged.mock.calls).toEqual(logs);
    logged.mockRestore();
  });
});
