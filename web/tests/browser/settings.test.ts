import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openPage, qrPixels, shoot, sidewaysOverflow, start, wholeInView, type Session } from "./harness";

let session: Session;
beforeAll(async () => {
  session = await start();
});
afterAll(() => session?.close());

const me = {
  email: "ada@example.com",
  name: "Ada Lovelace",
  current_team: { name: "Analytical", slug: "analytical", plan: "pro" },
  abilities: [],
};

async function until<T>(read: () => Promise<T>, expected: T) {
  await expect.poll(read, { timeout: 5000 }).toEqual(expected);
}

const button = (page: Page, text: string) => page.locator("button", { hasText: text });
const keyField = (page: Page) => page.locator('input[type="password"]');
const messages = (page: Page) => page.locator("p.font-mono").allTextContents();
const switchOf = (page: Page, label: string) => page.getByRole("switch", { name: label });
const aboutLine = (page: Page) => page.locator("h2", { hasText: "Tavlin v" }).locator("xpath=following-sibling::p").textContent();

async function openSettings(setup?: Parameters<typeof openPage>[1]) {
  const t = await openPage(session, setup);
  await t.page.getByLabel("Settings").click();
  await t.page.getByRole("heading", { name: "Preferences" }).waitFor();
  return t;
}

describe("settings", () => {
  it("signs in with an API key, shows the account and signs out", async () => {
    const t = await openSettings({
      setup: (stub, me) => {
        stub.on("validate_and_store_api_key", (args: { token: string }) => {
          if (args.token !== "tvl_good") throw "That API key was rejected.";
          return me;
        });
      },
      arg: me,
    });
    const { page } = t;
    expect(await page.locator("h2", { hasText: "Tavlin v" }).textContent()).toBe("Tavlin v2.2.1");
    expect(await keyField(page).getAttribute("placeholder")).toBe("tvl_…");

    await keyField(page).fill("   ");
    await button(page, "Save").click();
    await until(() => messages(page), ["Enter an API key."]);
    // Enter in the key field saves, as Save does.
    await keyField(page).fill("tvl_bad");
    await keyField(page).press("Enter");
    await until(() => messages(page), ["That API key was rejected."]);
    expect(await t.calls("validate_and_store_api_key")).toEqual([{ token: "tvl_bad" }]);

    // A second press while the key is validated sends nothing more.
    await t.stub((s) => ((window as any).validation = s.hold("validate_and_store_api_key")));
    await keyField(page).fill("  tvl_good \t");
    await button(page, "Save").click();
    await until(() => messages(page), ["Validating…"]);
    await keyField(page).press("Enter");
    await button(page, "Save").click();
    await t.stub((_, me) => (window as any).validation.release(me), me);
    await page.getByText("Ada Lovelace").waitFor();
    expect(await t.calls("validate_and_store_api_key")).toEqual([{ token: "tvl_bad" }, { token: "tvl_good" }]);
    expect(await page.getByText("ada@example.com · Analytical (pro)").count()).toBe(1);

    await page.getByLabel("Overview").click();
    await page.getByText("None running.").waitFor();
    await page.getByLabel("Settings").click();
    await page.getByText("Paste an API key, or sign in with your browser.").waitFor();
    // Back in settings the account comes from current_account.
    await t.stub((s, me) => {
      s.on("auth_status", true);
      s.on("current_account", me);
    }, me);
    await page.getByLabel("Overview").click();
    await page.getByLabel("Settings").click();
    await page.getByText("Ada Lovelace").waitFor();
    await page.waitForTimeout(100);
    await shoot(page, "settings-light");

    await t.stub((s) => s.fail("logout", "Permission denied (os error 13)"));
    await button(page, "Sign out").click();
    await until(() => t.calls("logout"), [{}]);
    expect(await page.getByText("Ada Lovelace").count()).toBe(1);
    await t.stub((s) => s.on("logout", null));
    await button(page, "Sign out").click();
    await page.getByText("Paste an API key, or sign in with your browser.").waitFor();
    expect(await messages(page)).toEqual([]);

    await button(page, "Generate a key in the dashboard ↗").click();
    await until(() => t.calls("plugin:opener|open_url"), [{ url: "https://api.tavlin.dev/tokens" }]);
    await t.context.close();
  });

  it("shows neither account form until auth_status has answered", async () => {
    const t = await openPage(session, {
      setup: (stub, me) => {
        stub.on("current_account", me);
        stub.on("auth_status", true);
      },
      arg: me,
    });
    const { page } = t;
    await t.stub((s) => ((window as any).auth = s.hold("auth_status")));
    await page.getByLabel("Settings").click();
    await page.getByRole("heading", { name: "Preferences" }).waitFor();
    expect(await keyField(page).count()).toBe(0);
    await t.stub(() => (window as any).auth.release(true));
    await page.getByText("Ada Lovelace").waitFor();
    expect(await keyField(page).count()).toBe(0);

    // A failed auth_status shows the signed-out form.
    await page.getByLabel("Overview").click();
    await t.stub((s) => s.fail("auth_status", "the token store cannot be read"));
    await page.getByLabel("Settings").click();
    await keyField(page).waitFor();
    await t.context.close();
  });

  it("signs in with the browser: prompt line, then the account", async () => {
    const t = await openSettings();
    const { page } = t;
    await t.stub((s) => {
      s.hold("login");
    });
    await button(page, "Sign in with browser").click();
    await until(() => messages(page), ["Opening browser…"]);
    await t.emit("tavlin://login-prompt", { device_code: "d", user_code: "", verification_url: "https://x", interval: 5, expires_in: 600 });
    expect(await messages(page)).toEqual(["Opening browser…"]);
    await t.emit("tavlin://login-prompt", { device_code: "d", user_code: "WDJB-MJHT", verification_url: "https://x", interval: 5, expires_in: 600 });
    await until(() => messages(page), ["Browser opened - enter code WDJB-MJHT to authorize."]);

    await t.stub((s, me) => {
      s.on("auth_status", true);
      s.on("current_account", me);
    }, { ...me, name: null, current_team: null });
    // The frame and the view both hear it.
    expect(await t.emit("tavlin://logged-in", null)).toBe(2);
    await until(() => page.locator(".leading-tight").textContent(), "ada@example.comada@example.com");

    // A failed login shows its text; leaving the view ends its subscriptions.
    await t.stub((s) => {
      s.on("auth_status", false);
      s.fail("login", "Login code expired - try again.");
    });
    await page.getByLabel("Overview").click();
    await page.getByLabel("Settings").click();
    await button(page, "Sign in with browser").click();
    await until(() => messages(page), ["Login code expired - try again."]);
    await page.getByLabel("Overview").click();
    await until(() => t.stub((s) => s.listeners.filter((l) => l.event === "tavlin://login-prompt").length), 0);
    expect(await t.emit("tavlin://logged-in", null)).toBe(1);
    await t.context.close();
  });

  it("a failed account load shows the signed-out form with the text", async () => {
    const t = await openSettings({
      setup: (stub) => {
        stub.on("auth_status", true);
        stub.fail("current_account", "Server returned 401 Unauthorized");
      },
    });
    await until(() => messages(t.page), ["Server returned 401 Unauthorized"]);
    await t.context.close();
  });

  it("switches the theme: root class, stored value and QR colours", async () => {
    const t = await openPage(session, {
      setup: (stub, ready) => {
        stub.on("tunnel_state", { running: true, ready });
        stub.files["settings.json"] = { logLevel: "info" };
      },
      arg: { url: "https://brave-otter.tavlin.dev", host: "brave-otter.tavlin.dev", target: "localhost:3000", inspector: null },
    });
    const { page } = t;
    await page.locator("canvas").waitFor();
    await page.getByLabel("Settings").click();
    expect(await switchOf(page, "Dark mode").getAttribute("aria-checked")).toBe("false");
    await switchOf(page, "Dark mode").click();
    await until(() => page.evaluate(() => document.documentElement.className), "dark");
    expect(await switchOf(page, "Dark mode").getAttribute("aria-checked")).toBe("true");
    await until(() => t.stub((s) => s.saved["settings.json"]), { logLevel: "info", theme: "dark" });
    await page.waitForTimeout(200);
    await shoot(page, "settings-dark");
    await page.getByLabel("Overview").click();
    await page.locator("canvas").waitFor();
    await page.waitForTimeout(100);
    expect(Object.keys((await qrPixels(page)).colours)).toEqual(["#ededed"]);
    await shoot(page, "overview-live-dark");

    // The notch's inner triangle takes the dark panel colour.
    const notchFill = await page.locator(".tray-arrow").evaluate((e) => getComputedStyle(e, "::after").borderBottomColor);
    expect(notchFill).toBe("rgb(44, 44, 46)");
    await page.getByLabel("Settings").click();
    await switchOf(page, "Dark mode").click();
    await until(() => page.evaluate(() => document.documentElement.className), "");
    await t.context.close();
  });

  it("starts dark from the stored theme; the idle overview in dark", async () => {
    const t = await openPage(session, {
      setup: (stub) => {
        stub.files["settings.json"] = { theme: "dark" };
      },
    });
    await until(() => t.page.evaluate(() => document.documentElement.className), "dark");
    await t.page.waitForTimeout(100);
    await shoot(t.page, "overview-idle-dark");
    await t.context.close();
  });

  it("turns notifications on only with permission", async () => {
    const cases = [
      { name: "granted before: asks nothing more", granted: true, request: "denied", on: true, requests: 0 },
      { name: "granted on request", granted: false, request: "granted", on: true, requests: 1 },
      { name: "refused", granted: false, request: "denied", on: false, requests: 1 },
    ];
    for (const c of cases) {
      const t = await openSettings({
        setup: (stub, c) => {
          stub.files["settings.json"] = { notifications: false };
          stub.on("plugin:notification|is_permission_granted", c.granted);
          stub.on("plugin:notification|request_permission", c.request);
        },
        arg: c,
      });
      const sw = switchOf(t.page, "Notifications");
      await until(() => sw.getAttribute("aria-checked"), "false");
      await sw.click();
      await until(() => t.calls("plugin:notification|is_permission_granted").then((x) => x.length), 1);
      await until(() => sw.getAttribute("aria-checked"), String(c.on));
      expect((await t.calls("plugin:notification|request_permission")).length, c.name).toBe(c.requests);
      if (c.on) {
        await sw.click();
        await until(() => sw.getAttribute("aria-checked"), "false");
        expect((await t.calls("plugin:notification|request_permission")).length, c.name).toBe(c.requests);
        await until(() => t.stub((s) => s.saved["settings.json"].notifications), false);
      }
      await t.context.close();
    }
  });

  it("launch at login: switch, and the failure line beside it", async () => {
    const t = await openSettings({
      setup: (stub) => stub.on("plugin:autostart|is_enabled", true),
    });
    const { page } = t;
    const sw = switchOf(page, "Launch at login");
    await until(() => sw.getAttribute("aria-checked"), "true");
    await sw.click();
    await until(() => sw.getAttribute("aria-checked"), "false");
    await t.stub((s) => s.fail("plugin:autostart|enable", "Permission denied (os error 13)"));
    await sw.click();
    const row = page.locator("div", { has: sw }).last();
    await until(() => row.locator("span.font-mono").textContent(), "Autostart failed: Permission denied (os error 13)");
    expect(await page.locator("h2", { hasText: "Tavlin v" }).locator("xpath=following-sibling::p").count()).toBe(0);
    expect(await sw.getAttribute("aria-checked")).toBe("false");
    expect(await t.calls("plugin:autostart|disable")).toEqual([{}]);
    await t.context.close();

    const broken = await openSettings({
      setup: (stub) => {
        stub.fail("plugin:autostart|is_enabled", "no autostart");
        stub.fail("plugin:app|version", "no version");
      },
    });
    await until(() => broken.page.locator("h2", { hasText: "Tavlin v" }).textContent(), "Tavlin v?");
    expect(await switchOf(broken.page, "Launch at login").getAttribute("aria-checked")).toBe("false");
    await broken.context.close();
  });

  it("checks for updates with messages at each step", async () => {
    const t = await openSettings();
    const { page } = t;
    const check = button(page, "Check for updates");
    await check.click();
    await until(() => aboutLine(page), "You're on the latest version.");

    // While one check runs, further presses start nothing.
    await t.stub((s) => {
      (window as any).held = s.hold("plugin:updater|check");
    });
    await check.click();
    await until(() => aboutLine(page), "Checking…");
    await check.click();
    await t.stub((s) => {
      (window as any).download = s.hold("plugin:updater|download_and_install");
      (window as any).held.release({ version: "2.3.0", rid: 4, currentVersion: "2.2.1" });
    });
    await until(() => aboutLine(page), "Downloading v2.3.0…");
    await check.click();
    await check.click();
    // The silent check at start, and the two presses that started a check.
    expect((await t.calls("plugin:updater|check")).length).toBe(3);
    expect(await t.calls("plugin:updater|download_and_install")).toEqual([{ onEvent: expect.any(Number), rid: 4 }]);
    await t.stub((s) => {
      (window as any).restart = s.hold("plugin:process|restart");
      (window as any).download.release(null);
    });
    await until(() => aboutLine(page), "Installed - restarting…");
    await until(() => t.calls("plugin:process|restart"), [{}]);
    await t.stub(() => (window as any).restart.reject("restart refused"));
    await until(() => aboutLine(page), "Update check unavailable: restart refused");
    await t.stub((s) => s.fail("plugin:updater|check", "the update manifest could not be fetched"));
    await check.click();
    await until(() => aboutLine(page), "Update check unavailable: the update manifest could not be fetched");
    await t.context.close();
  });

  it("long texts wrap or end in an ellipsis and the update button stays whole, light and dark", async () => {
    const texts = {
      me: {
        email: "augusta.ada.king.countess.of.lovelace@analytical-engine-society.example.com",
        name: "Augusta Ada King, Countess of Lovelace and Baroness Byron of Ockham",
        current_team: { name: "Analytical Engine Society of Great Britain", slug: "aes", plan: "enterprise" },
        abilities: [],
      },
      offline: "could not reach the update server at https://releases.tavlin.dev/desktop/latest.json: Could not resolve host: releases.tavlin.dev",
      autostart: "autostart: cannot create /home/augusta-ada-king/.config/autostart/com.tavlin.desktop: Permission denied",
    };
    for (const theme of ["light", "dark"]) {
      const t = await openSettings({
        setup: (stub, arg) => {
          stub.files["settings.json"] = { theme: arg.theme };
          stub.on("auth_status", true);
          stub.on("current_account", arg.me);
          stub.fail("plugin:updater|check", arg.offline);
          stub.fail("plugin:autostart|enable", arg.autostart);
        },
        arg: { ...texts, theme },
      });
      const { page } = t;
      await page.getByText(texts.me.name).waitFor();
      const check = button(page, "Check for updates");
      const launchLine = page.locator("div", { has: switchOf(page, "Launch at login") }).last().locator("span.font-mono");
      const cases: [string, () => Promise<void>, () => Promise<string | null>, string][] = [
        ["offline update check", () => check.click(), () => aboutLine(page), `Update check unavailable: ${texts.offline}`],
        ["autostart failure", () => switchOf(page, "Launch at login").click(), () => launchLine.textContent(), `Autostart failed: ${texts.autostart}`],
      ];
      for (const [name, act, line, message] of cases) {
        await act();
        await until(line, message);
        expect(await sidewaysOverflow(page), `${name}, ${theme}`).toEqual([]);
        expect(await wholeInView(check), `${name}, ${theme}`).toBe(true);
        if (name === "offline update check") {
          await check.scrollIntoViewIfNeeded();
          await page.waitForTimeout(200);
          await shoot(page, `settings-update-offline-${theme}`);
        }
      }
      // The account lines end in an ellipsis, as the list rows do.
      for (const line of [page.getByText(texts.me.name), page.getByText(texts.me.email, { exact: false })]) {
        expect(await line.evaluate((e) => [getComputedStyle(e).textOverflow, e.scrollWidth > e.clientWidth])).toEqual(["ellipsis", true]);
      }
      await t.context.close();
    }
  });

  it("the settings tell why an update found at start was refused, and say nothing when offline", async () => {
    const cases = [
      {
        failure: "the application in /opt/Tavlin cannot update itself: its folder also holds notes.txt",
        line: "Update not installed: the application in /opt/Tavlin cannot update itself: its folder also holds notes.txt",
      },
      { failure: "could not reach the update server", line: null },
    ];
    for (const { failure, line } of cases) {
      const t = await openPage(session, {
        setup: (stub, text) => stub.fail("plugin:updater|check", text),
        arg: failure,
      });
      await until(async () => (await t.calls("plugin:updater|check")).length, 1);
      await t.page.getByLabel("Settings").click();
      await t.page.getByRole("heading", { name: "Preferences" }).waitFor();
      expect(await t.page.locator("h2", { hasText: "Tavlin v" }).locator("xpath=following-sibling::p").count()).toBe(line ? 1 : 0);
      if (line) expect(await aboutLine(t.page)).toBe(line);
      await t.context.close();
    }
  });

  it("installs an update silently at start and restarts", async () => {
    const t = await openPage(session, {
      setup: (stub) => stub.on("plugin:updater|check", { version: "2.3.0", rid: 9 }),
    });
    await until(() => t.calls("plugin:process|restart"), [{}]);
    const [install] = await t.calls("plugin:updater|download_and_install");
    expect(install).toEqual({ onEvent: expect.any(Number), rid: 9 });
    expect(await t.status()).toEqual({ text: "Idle", error: false });
    await t.context.close();
  });
});
