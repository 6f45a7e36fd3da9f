import { afterEach, describe, expect, it, vi } from "vitest";
import { callerLocation, formatLogArg, installConsoleForwarding } from "../../src/lib/console";
import { settle } from "./setup";

describe("formatLogArg", () => {
  const cyclic: Record<string, unknown> = { a: 1 };
  cyclic.self = cyclic;
  const named = new TypeError("bad port");
  const fn = () => 1;
  it.each([
    ["null", null, "null"],
    ["undefined", undefined, "undefined"],
    ["text", "plain text", "plain text"],
    ["empty text", "", ""],
    ["error", new Error("boom"), "Error: boom"],
    ["error subclass", named, "TypeError: bad port"],
    ["number", 42, "42"],
    ["boolean", false, "false"],
    ["object", { a: [1, "x"], b: null }, '{"a":[1,"x"],"b":null}'],
    ["array", [1, 2], "[1,2]"],
    ["cyclic object", cyclic, "[object Object]"],
    ["bigint", 10n, "10"],
    ["function", fn, String(fn)],
    ["symbol", Symbol("s"), "Symbol(s)"],
  ])("%s", (_, value, text) => {
    expect(formatLogArg(value)).toBe(text);
  });
});

describe("callerLocation", () => {
  const v8 = [
    "Error",
    "    at console.error (http://127.0.0.1:5/assets/index-x.js:1:100)",
    "    at http://127.0.0.1:5/assets/index-x.js:1:200",
    "    at startAccountLists (http://127.0.0.1:5/assets/index-x.js:3:40)",
    "    at later (http://127.0.0.1:5/assets/index-x.js:4:1)",
  ].join("\n");
  const webkit = [
    "warn@tavlin://localhost/assets/index-x.js:1:100",
    "@tavlin://localhost/assets/index-x.js:1:200",
    "fetchList@tavlin://localhost/assets/index-x.js:7:9",
  ].join("\n");
  it.each([
    ["V8 stack skips the logging frame and anonymous frames", v8, 1, "startAccountLists@http://127.0.0.1:5/assets/index-x.js:3:40"],
    ["WebKit stack", webkit, 1, "fetchList@tavlin://localhost/assets/index-x.js:7:9"],
    ["a named logging frame is skipped by position", webkit, 0, "warn@tavlin://localhost/assets/index-x.js:1:100"],
    ["only anonymous frames", "@a.js:1:2\n@b.js:3:4", 0, undefined],
    ["no stack", undefined, 1, undefined],
    ["unparseable stack", "Error\n    at <anonymous>", 1, undefined],
  ])("%s", (_, stack, skip, expected) => {
    expect(callerLocation(stack, skip)).toBe(expected);
  });
});

describe("console forwarding", () => {
  const original = { error: console.error, warn: console.warn, info: console.info, log: console.log };
  afterEach(() => Object.assign(console, original));

  it("forwards errors at 5 and warnings at 4, still calling the replaced functions", async () => {
    const seen = { error: vi.fn(), warn: vi.fn(), info: vi.fn(), log: vi.fn() };
    Object.assign(console, seen);
    installConsoleForwarding();
    function reportProblem() {
      console.error("listDomains failed; host picker stays empty", "Not signed in.", { code: 7 });
    }
    reportProblem();
    console.warn(new RangeError("too far"), null, undefined);
    console.info("info is not forwarded");
    console.log("nor is log");
    await settle();
    expect(seen.error).toHaveBeenCalledWith("listDomains failed; host picker stays empty", "Not signed in.", { code: 7 });
    expect(seen.warn).toHaveBeenCalledTimes(1);
    expect(seen.info).toHaveBeenCalledTimes(1);
    const logs = window.__nativeStub.callsOf("plugin:log|log");
    expect(logs.map(({ level, message }) => ({ level, message }))).toEqual([
      { level: 5, message: 'listDomains failed; host picker stays empty Not signed in. {"code":7}' },
      { level: 4, message: "RangeError: too far null undefined" },
    ]);
    expect(logs[0].location).toMatch(/^reportProblem@.*console\.test\.ts:\d+:\d+$/);
  });

  it("swallows a refused log record", async () => {
    Object.assign(console, { error: vi.fn() });
    window.__nativeStub.fail("plugin:log|log", "refused");
    installConsoleForwarding();
    expect(() => console.error("still fine")).not.toThrow();
    await settle();
    expect(window.__nativeStub.callsOf("plugin:log|log")).toHaveLength(1);
  });
});
