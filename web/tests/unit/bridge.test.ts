import { describe, expect, it, vi } from "vitest";
import { panelLimit } from "../../src/lib/panelHeight";
import { invoke, isTunnelState, listen, onMalformed, updaterDownloadAndInstall } from "../../src/native";
import { settle } from "./setup";

const stub = () => window.__nativeStub;
const bridge = () => window.__tavlinBridge!;

describe("bridge", () => {
  it("sends {cmd, args} as JSON text and parses the JSON answer", async () => {
    const post = vi.spyOn(window.webkit.messageHandlers.tavlin, "postMessage");
    stub().on("tunnel_state", { running: true, ready: null });
    await expect(invoke("tunnel_state")).resolves.toEqual({ running: true, ready: null });
    await expect(invoke("resize_to", { height: 312 })).resolves.toBeNull();
    expect(post.mock.calls.map(([text]: [string]) => text)).toEqual([
      '{"cmd":"tunnel_state","args":{}}',
      '{"cmd":"resize_to","args":{"height":312}}',
    ]);
    post.mockRestore();
  });

  it.each([
    ["an Error from WebKit", () => Promise.reject(new Error("Not signed in.")), "Not signed in."],
    ["a plain text", () => Promise.reject("That API key was rejected."), "That API key was rejected."],
    ["a throwing postMessage", () => { throw new Error("handler gone"); }, "handler gone"],
  ])("rejects with the error text for %s", async (_, post, text) => {
    const spy = vi.spyOn(window.webkit.messageHandlers.tavlin, "postMessage").mockImplementation(post as never);
    await expect(invoke("current_account")).rejects.toBe(text);
    spy.mockRestore();
  });

  it.each([
    [null],
    [{ running: "yes", ready: null }],
    [{ running: true, ready: { host: "a.tavlin.dev" } }],
    [{ running: true, ready: { url: "", host: "a.tavlin.dev" } }],
  ])("an answer of another shape (%j) rejects and is reported", async (answer) => {
    const reported: string[] = [];
    onMalformed((text) => reported.push(text));
    stub().on("tunnel_state", answer);
    const text = "Unexpected answer to tunnel_state from the application.";
    await expect(invoke("tunnel_state", {}, isTunnelState)).rejects.toBe(text);
    expect(reported).toEqual([text]);
    onMalformed(() => {});
  });

  it("an event payload of another shape is reported and not handled", async () => {
    const reported: string[] = [];
    onMalformed((text) => reported.push(text));
    const got: unknown[] = [];
    await listen("tavlin://error", (p) => got.push(p), (v): v is string => typeof v === "string");
    stub().emit("tavlin://error", { message: "x" });
    stub().emit("tavlin://error", "upstream connection refused");
    expect(got).toEqual(["upstream connection refused"]);
    expect(reported).toEqual(["Unexpected tavlin://error event from the application."]);
    onMalformed(() => {});
  });

  it("an unknown command fails with the not-found text", async () => {
    await expect(invoke("Login")).rejects.toBe("Command Login not found");
  });

  it("delivers to registered callbacks only, and survives a throwing one", () => {
    const got: unknown[] = [];
    const a = bridge().register((m) => got.push(m.payload));
    const b = bridge().register(() => {
      throw new Error("page bug");
    });
    const timers = vi.spyOn(window, "setTimeout").mockImplementation((() => 0) as never);
    expect(bridge().deliver(a, { event: "x", id: 1, payload: 1 })).toBe(true);
    expect(bridge().deliver(b, { event: "x", id: 2, payload: 2 })).toBe(true);
    bridge().unregister(a);
    expect(bridge().deliver(a, { event: "x", id: 3, payload: 3 })).toBe(false);
    expect(bridge().deliver(9999, { event: "x", id: 4, payload: 4 })).toBe(false);
    expect(got).toEqual([1]);
    timers.mockRestore();
  });

  it("a refused subscription is logged and rejects", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    stub().fail("plugin:event|listen", "event facility gone");
    await expect(listen("tavlin://ready", () => {})).rejects.toBe("event facility gone");
    expect(warn).toHaveBeenCalledWith("not subscribed to tavlin://ready:", "event facility gone");
    warn.mockRestore();
  });

  it("listen subscribes with target Any and a handler number; unlisten ends it", async () => {
    const payloads: unknown[] = [];
    const unlisten = await listen("tavlin://ready", (p) => payloads.push(p));
    const [call] = stub().callsOf("plugin:event|listen");
    expect(call).toEqual({ event: "tavlin://ready", target: { kind: "Any" }, handler: expect.any(Number) });
    expect(stub().emit("tavlin://ready", { host: "a" })).toBe(1);
    const eventId = stub().listeners[0].id;
    unlisten();
    await settle();
    expect(stub().callsOf("plugin:event|unlisten")).toEqual([{ event: "tavlin://ready", eventId }]);
    expect(stub().emit("tavlin://ready", { host: "b" })).toBe(0);
    expect(bridge().deliver(call.handler as number, { event: "tavlin://ready", id: 1, payload: "late" })).toBe(false);
    expect(payloads).toEqual([{ host: "a" }]);
  });

  it("download_and_install passes a progress callback and the rid, and drops the callback after", async () => {
    stub().on("plugin:updater|download_and_install", (args: { onEvent: number }) => {
      bridge().deliver(args.onEvent, { event: "progress", id: 0, payload: { event: "Started" } });
      return null;
    });
    await updaterDownloadAndInstall(7);
    const [args] = stub().callsOf("plugin:updater|download_and_install");
    expect(args).toEqual({ onEvent: expect.any(Number), rid: 7 });
    expect(bridge().deliver(args.onEvent as number, { event: "progress", id: 0, payload: null })).toBe(false);
  });
});

describe("panel height limit", () => {
  it.each([
    [400, 360],
    [408, 360],
    [409, 361],
    [1080, 1032],
    [undefined, 752],
    [0, 752],
    [Number.NaN, 752],
  ])("available %s -> %d", (available, limit) => {
    expect(panelLimit(available)).toBe(limit);
  });
});
