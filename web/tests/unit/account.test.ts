import { describe, expect, it } from "vitest";
import { accountDetail, refreshAccount } from "../../src/lib/account";
import type { MeResponse } from "../../src/native";
import { useTunnelStore } from "../../src/stores/tunnel";

const stub = () => window.__nativeStub;
const me: MeResponse = { email: "ada@example.com", name: "Ada", current_team: null, abilities: [] };

describe("refreshAccount", () => {
  it.each([
    ["signed out", () => stub().on("auth_status", false), null, false, "old", ["auth_status"]],
    ["signed in", () => { stub().on("auth_status", true); stub().on("current_account", me); }, me, true, "old", ["auth_status", "current_account"]],
    ["account fails", () => { stub().on("auth_status", true); stub().fail("current_account", "That API key was rejected."); }, null, false, "That API key was rejected.", ["auth_status", "current_account"]],
    ["auth_status fails", () => stub().fail("auth_status", "boom"), "unchanged", true, "old", ["auth_status"]],
  ])("%s", async (_, script, account, signedIn, keyMessage, calls) => {
    script();
    // Start from the opposite, except where nothing may change.
    useTunnelStore.setState({ signedIn: account === "unchanged" ? signedIn : !signedIn });
    const view = { account: "unchanged" as unknown, keyMessage: "old", setAccount(a: unknown) { this.account = a; }, setKeyMessage(t: string) { this.keyMessage = t; }, settled() {} };
    await refreshAccount(view);
    expect([view.account, useTunnelStore.getState().signedIn, view.keyMessage]).toEqual([account, signedIn, keyMessage]);
    expect(stub().calls.map((c) => c.cmd)).toEqual(calls);
  });
});

describe("account detail line", () => {
  it.each([
    [{ ...me }, "ada@example.com"],
    [{ ...me, current_team: { name: "Acme", slug: null, plan: null } }, "ada@example.com · Acme"],
    [{ ...me, current_team: { name: "Acme", slug: "acme", plan: "pro" } }, "ada@example.com · Acme (pro)"],
  ])("%j", (account, line) => {
    expect(accountDetail(account)).toBe(line);
  });
});
