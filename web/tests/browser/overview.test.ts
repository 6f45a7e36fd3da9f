import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openPage, qrPixels, shoot, sidewaysOverflow, start, wholeInView, type Session, type TestPage } from "./harness";

let session: Session;
beforeAll(async () => {
  session = await start();
});
afterAll(() => session?.close());

const ready = {
  kind: "ready",
  url: "https://brave-otter.tavlin.dev",
  host: "brave-otter.tavlin.dev",
  target: "localhost:3000",
  inspector: "http://127.0.0.1:4040",
};
const summary = (host: string) => ({
  id: host,
  host,
  url: `https://${host}`,
  target: "localhost:3000",
  protocol: "http",
  started_at: "2026-12-12T10:00:00Z",
});

const button = (page: Page, text: string) => page.locator("button", { hasText: text });
const port = (page: Page) => page.locator('input[type="number"]');
const subdomain = (page: Page) => page.locator('input[list="tavlin-reserved-subdomains"]');
const presetRows = (page: Page) => page.locator("section", { hasText: "Presets" }).locator("div.rounded-lg");
const tunnelRows = (page: Page) => page.locator("section", { hasText: "Active tunnels" }).locator("div.rounded-lg");

async function until<T>(read: () => Promise<T>, expected: T) {
  await expect.poll(read, { timeout: 5000 }).toEqual(expected);
}

describe("overview", () => {
  it("starts a tunnel to the live card with a QR code, then stops it", async () => {
    const t = await openPage(session);
    const { page } = t;
    expect(await t.status()).toEqual({ text: "Idle", error: false });
    await page.waitForTimeout(100);
    await shoot(page, "overview-idle-light");

    await port(page).fill("3000");
    await subdomain(page).fill("  Brave-Otter ");
    await button(page, "Start").click();
    await until(() => t.calls("start_tunnel"), [
      { config: { protocol: "http", port: 3000, subdomain: "brave-otter", domain: null } },
    ]);
    await until(() => t.status(), { text: "Starting…", error: false });
    await button(page, "Stop tunnel").waitFor();

    expect(await t.emit("tavlin://ready", ready)).toBe(1);
    await until(() => t.status(), { text: "Live · brave-otter.tavlin.dev", error: false });
    await page.getByText("https://brave-otter.tavlin.dev", { exact: true }).waitFor();
    await page.waitForTimeout(100);
    const qr = await qrPixels(page);
    expect([qr.width, qr.height]).toEqual([150, 150]);
    expect(Object.keys(qr.colours)).toEqual(["#0b0b0b"]);
    expect(qr.transparent).toBeGreaterThan(150 * 150 * 0.3);
    await shoot(page, "overview-live-light");

    await button(page, "Inspect").click();
    await button(page, "Open").click();
    await until(() => t.calls("open_inspector"), [{}]);
    await until(() => t.calls("plugin:opener|open_url"), [{ url: "https://brave-otter.tavlin.dev" }]);
    expect(await t.status()).toEqual({ text: "Live · brave-otter.tavlin.dev", error: false });

    // A refused inspector shows where the user pressed, and in the log.
    await t.stub((s) => s.fail("open_inspector", "no handler for http"));
    await button(page, "Inspect").click();
    await until(() => t.status(), { text: "Error: no handler for http", error: true });
    await until(
      () => t.calls("plugin:log|log").then((c) => c.map(({ level, message }) => ({ level, message }))),
      [{ level: 5, message: "The inspector could not be opened: no handler for http" }],
    );

    // Stop: the status changes at once; the live card stays until the tunnel is reported gone.
    await t.stub((s) => s.hold("stop_tunnel"));
    await button(page, "Stop tunnel").click();
    await until(() => t.status(), { text: "Stopping…", error: false });
    await button(page, "Start").waitFor();
    expect(await page.locator("canvas").count()).toBe(1);
    await t.emit("tavlin://stopped", null);
    await until(() => t.status(), { text: "Stopped", error: false });
    expect(await page.locator("canvas").count()).toBe(0);

    // A stop emits no event: its answer is what says the tunnel has stopped.
    await t.stub((s) => s.on("stop_tunnel", null));
    await button(page, "Start").click();
    await t.emit("tavlin://ready", ready);
    await page.locator("canvas").waitFor();
    await button(page, "Stop tunnel").click();
    await until(() => t.status(), { text: "Stopped", error: false });
    expect(await page.locator("canvas").count()).toBe(0);
    expect(t.errors).toEqual([]);
    await t.context.close();
  });

  it("shows validation and start errors in the destructive colour; Enter in a field starts", async () => {
    const t = await openPage(session);
    const { page } = t;
    const portError = "Port: a whole number from 1 to 65535.";
    const cases: [string, string, string][] = [
      ["", "", "Enter a port."],
      ["0", "", "Enter a port."],
      ["70000", "", portError],
      ["-5", "", portError],
      ["1.5", "", portError],
      ["3000", "my_app", "Subdomain: lowercase letters, numbers and hyphens only."],
      ["3000", "a".repeat(64), "Subdomain: lowercase letters, numbers and hyphens only."],
    ];
    for (const [p, sub, message] of cases) {
      await port(page).fill(p);
      await subdomain(page).fill(sub);
      await button(page, "Start").click();
      await until(() => t.status(), { text: message, error: true });
    }
    await port(page).fill("70000");
    await subdomain(page).fill("");
    await port(page).press("Enter");
    await until(() => t.status(), { text: portError, error: true });
    await subdomain(page).press("Enter");
    await page.getByTitle("Save preset").click();
    await until(() => t.status(), { text: portError, error: true });
    expect(await t.calls("start_tunnel")).toEqual([]);
    expect(await t.calls("plugin:store|set")).toEqual([]);

    // Enter in the port or the subdomain field starts, as Start does.
    await port(page).fill("3000");
    await port(page).press("Enter");
    await button(page, "Stop tunnel").waitFor();
    await button(page, "Stop tunnel").click();
    await subdomain(page).fill("Api");
    await subdomain(page).press("Enter");
    await until(() => t.calls("start_tunnel"), [
      { config: { protocol: "http", port: 3000, subdomain: null, domain: null } },
      { config: { protocol: "http", port: 3000, subdomain: "api", domain: null } },
    ]);
    // One Enter, one start: the Stop button that takes the form's place is not pressed by it.
    await button(page, "Stop tunnel").waitFor();
    expect(await t.calls("stop_tunnel")).toHaveLength(1);
    await button(page, "Stop tunnel").click();

    await t.stub((s) => s.fail("start_tunnel", "the tunnel client could not be started: not found"));
    await button(page, "Start").click();
    await until(() => t.status(), { text: "Error: the tunnel client could not be started: not found", error: true });
    await button(page, "Start").waitFor();

    // A client error while live changes only the status line.
    // The native side reports the tunnel live too, so a poll on a slow machine keeps the live card.
    await t.stub((s, r) => {
      s.on("start_tunnel", null);
      s.on("tunnel_state", { running: true, ready: r });
    }, ready);
    await port(page).fill("3000");
    await button(page, "Start").click();
    await t.emit("tavlin://ready", ready);
    await until(() => t.status(), { text: "Live · brave-otter.tavlin.dev", error: false });
    await t.emit("tavlin://error", "upstream connection refused");
    await until(() => t.status(), { text: "upstream connection refused", error: true });
    expect(await page.locator("canvas").count()).toBe(1);
    await button(page, "Stop tunnel").waitFor();
    await t.context.close();
  });

  it("a malformed answer or event shows in the status line and the overview keeps working", async () => {
    type Case = [string, { signedIn?: boolean; answers?: Record<string, unknown> }, [string, unknown] | null, string];
    const cases: Case[] = [
      ["list_tunnels null", { signedIn: true, answers: { list_tunnels: null } }, null, "Unexpected answer to list_tunnels from the application."],
      ["list_domains {}", { signedIn: true, answers: { list_domains: {} } }, null, "Unexpected answer to list_domains from the application."],
      ["tunnel_state null", { answers: { tunnel_state: null } }, null, "Unexpected answer to tunnel_state from the application."],
      ["ready with a null payload", {}, ["tavlin://ready", null], "Unexpected tavlin://ready event from the application."],
      ["ready without url", {}, ["tavlin://ready", { kind: "ready", host: "a.tavlin.dev", target: "localhost:3000", inspector: null }], "Unexpected tavlin://ready event from the application."],
      ["error with an object", {}, ["tavlin://error", { message: 1 }], "Unexpected tavlin://error event from the application."],
    ];
    for (const [name, options, event, text] of cases) {
      const t = await openPage(session, {
        setup: (stub, o) => {
          if (o.signedIn) stub.on("auth_status", true);
          for (const [cmd, answer] of Object.entries(o.answers ?? {})) stub.on(cmd, answer);
        },
        arg: options,
      });
      const { page } = t;
      if (event) {
        await until(() => t.calls("plugin:event|listen").then((c) => c.length), 5);
        await t.emit(event[0], event[1]);
      }
      await until(() => t.status(), { text, error: true });
      // Typing registers and a start still swaps the form for the Stop button.
      await port(page).pressSequentially("3000");
      expect(await port(page).inputValue(), name).toBe("3000");
      await button(page, "Start").click();
      await button(page, "Stop tunnel").waitFor();
      expect(t.errors, name).toEqual([]);
      await t.context.close();
    }
  });

  it("lists active tunnels, hiding the one stopped from here until the next start", async () => {
    const t = await openPage(session, {
      setup: (stub, arg) => {
        stub.on("auth_status", true);
        stub.on("tunnel_state", { running: true, ready: arg.ready });
        stub.on("list_tunnels", [arg.a, arg.b]);
      },
      arg: { ready, a: summary("brave-otter.tavlin.dev"), b: summary("calm-heron.tavlin.dev") },
    });
    const { page } = t;
    await until(() => tunnelRows(page).count(), 2);
    expect(await tunnelRows(page).first().textContent()).toBe("brave-otter.tavlin.devhttp · localhost:3000");
    await t.stub((s) => s.on("tunnel_state", { running: false, ready: null }));
    await button(page, "Stop tunnel").click();
    await until(() => tunnelRows(page).allTextContents(), ["calm-heron.tavlin.devhttp · localhost:3000"]);
    await tunnelRows(page).first().getByTitle("Copy URL").click();
    await tunnelRows(page).first().getByTitle("Open").click();
    await until(() => t.calls("plugin:opener|open_url"), [{ url: "https://calm-heron.tavlin.dev" }]);

    await port(page).fill("3000");
    await button(page, "Start").click();
    await until(() => tunnelRows(page).count(), 2);

    // Signed out: a note instead of the list.
    await t.stub((s) => s.on("auth_status", false));
    await t.emit("tavlin://logged-in", null);
    await page.getByText("Sign in to see active tunnels.").waitFor();
    await t.context.close();
  });

  it("an address that cannot be shown as it is used is refused, and the last tunnel's address and QR code go", async () => {
    const rlo = "\u202e";
    const cases: [string, unknown, string][] = [
      ["empty fields", { kind: "ready", url: "", host: "", target: "", inspector: null }, "Unexpected tavlin://ready event from the application."],
      [
        "a right-to-left override in the host",
        { kind: "ready", url: `https://moc${rlo}.evil.tavlin.dev`, host: `moc${rlo}.evil.tavlin.dev`, target: "localhost:3000", inspector: null },
        "The tunnel's address holds hidden characters and is not shown: https://moc[U+202E].evil.tavlin.dev",
      ],
      [
        "a zero-width space in the URL",
        { kind: "ready", url: "https://pay\u200bpal.tavlin.dev", host: "paypal.tavlin.dev", target: "localhost:3000", inspector: null },
        "The tunnel's address holds hidden characters and is not shown: https://pay[U+200B]pal.tavlin.dev",
      ],
    ];
    for (const [name, payload, text] of cases) {
      const t = await openPage(session);
      const { page } = t;
      await until(() => t.calls("plugin:event|listen").then((c) => c.length), 5);
      await port(page).fill("3000");
      await button(page, "Start").click();
      await t.emit("tavlin://ready", ready);
      await page.getByText(ready.url, { exact: true }).waitFor();
      await t.emit("tavlin://ready", payload);
      await until(() => t.status(), { text, error: true });
      expect(await page.locator("canvas").count(), name).toBe(0);
      expect(await page.getByText(ready.url, { exact: true }).count(), name).toBe(0);
      await button(page, "Stop tunnel").waitFor();
      expect(t.errors, name).toEqual([]);
      await t.context.close();
    }

    // The account's list: a row whose address would read otherwise is left out; a host is shown
    // with its hidden characters written out; a row without a host is named after its address.
    const t = await openPage(session, {
      setup: (stub, rows) => {
        stub.on("auth_status", true);
        stub.on("list_tunnels", rows);
      },
      arg: [
        summary("calm-heron.tavlin.dev"),
        { ...summary(`moc${rlo}.evil.tavlin.dev`), url: "https://evil.tavlin.dev" },
        { ...summary("hidden.tavlin.dev"), url: `https://moc${rlo}.hidden.tavlin.dev` },
        { ...summary(""), url: "https://no-host.tavlin.dev" },
        { ...summary(""), url: "" },
      ],
    });
    const { page } = t;
    await until(() => tunnelRows(page).allTextContents(), [
      "calm-heron.tavlin.devhttp · localhost:3000",
      "moc[U+202E].evil.tavlin.devhttp · localhost:3000",
      "https://no-host.tavlin.devhttp · localhost:3000",
    ]);
    for (const label of ["Copy URL of https://no-host.tavlin.dev", "Open https://no-host.tavlin.dev", "Open moc[U+202E].evil.tavlin.dev"]) {
      expect(await page.getByRole("button", { name: label, exact: true }).count(), label).toBe(1);
    }
    await page.getByRole("button", { name: "Open moc[U+202E].evil.tavlin.dev" }).click();
    await until(() => t.calls("plugin:opener|open_url"), [{ url: "https://evil.tavlin.dev" }]);
    await t.context.close();
  });

  it("offers reserved subdomains and custom domains, and warns in the log when domains fail", async () => {
    const t = await openPage(session, {
      setup: (stub) => {
        stub.on("auth_status", true);
        stub.on("list_domains", {
          apex: "tavlin.dev",
          reserved_subdomains: [{ subdomain: "api", host: "api.tavlin.dev" }],
          custom_domains: [{ hostname: "shop.example.com" }, { hostname: "docs.example.com" }],
        });
      },
    });
    const { page } = t;
    const domainSelect = page.locator("label", { hasText: "Custom domain · Pro+" }).locator("select");
    await domainSelect.waitFor();
    expect(await domainSelect.locator("option").allTextContents()).toEqual([
      "— none (random or subdomain) —",
      "shop.example.com",
      "docs.example.com",
    ]);
    expect(await page.locator("#tavlin-reserved-subdomains option").evaluateAll((o) => o.map((x) => (x as HTMLOptionElement).value))).toEqual(["api"]);
    await subdomain(page).fill("ignored");
    await domainSelect.selectOption("shop.example.com");
    expect(await subdomain(page).isDisabled()).toBe(true);
    expect(await subdomain(page).getAttribute("placeholder")).toBe("using custom domain");
    await page.locator("label", { hasText: "Proto" }).locator("select").selectOption("tcp");
    expect(await domainSelect.count()).toBe(0);
    expect(await subdomain(page).isDisabled()).toBe(true);
    await port(page).fill("5432");
    await button(page, "Start").click();
    await until(() => t.calls("start_tunnel"), [
      { config: { protocol: "tcp", port: 5432, subdomain: null, domain: "shop.example.com" } },
    ]);
    await t.context.close();

    const failing = await openPage(session, {
      setup: (stub) => {
        stub.on("auth_status", true);
        stub.fail("list_domains", "Server returned 503 Service Unavailable");
      },
    });
    await until(
      () => failing.calls("plugin:log|log").then((c) => c.map(({ level, message }) => ({ level, message }))),
      [{ level: 4, message: "listDomains failed; host picker stays empty Server returned 503 Service Unavailable" }],
    );
    // Called from an anonymous callback of a finished call: the stack names no function.
    const [record] = await failing.calls("plugin:log|log");
    expect(record.location).toBeUndefined();
    await failing.context.close();
  });

  it("adds, edits, starts and deletes presets", async () => {
    const t = await openPage(session);
    const { page } = t;
    await page.getByText("No presets yet.").waitFor();
    await page.getByTitle("Save preset").click();
    await until(() => t.status(), { text: "Enter a port to save a preset.", error: true });

    await port(page).fill("3000");
    await page.getByTitle("Save preset").click();
    await port(page).fill("8080");
    await subdomain(page).fill(" API ");
    await page.getByTitle("Save preset").click();
    await until(() => presetRows(page).allTextContents(), ["http:3000http :3000", "apihttp :8080 · api"]);
    const saved = await t.stub((s) => s.saved["presets.json"]);
    expect(saved.presets).toMatchObject([
      { name: "http:3000", protocol: "http", port: 3000, subdomain: null, domain: null },
      { name: "api", protocol: "http", port: 8080, subdomain: "api", domain: null },
    ]);

    // Edit the first into a TCP preset; the form shows it and saves in place.
    await presetRows(page).first().getByTitle("Edit").click();
    expect(await port(page).inputValue()).toBe("3000");
    await page.getByTitle("Update preset").waitFor();
    await page.locator("label", { hasText: "Proto" }).locator("select").selectOption("tcp");
    await port(page).fill("22");
    await page.getByTitle("Update preset").click();
    await until(() => presetRows(page).allTextContents(), ["tcp:22tcp :22", "apihttp :8080 · api"]);
    await page.getByTitle("Save preset").waitFor();
    const after = await t.stub((s) => s.saved["presets.json"]);
    expect(after.presets[0].id).toBe(saved.presets[0].id);

    // Cancel edit empties the texts and keeps the protocol.
    await presetRows(page).nth(1).getByTitle("Edit").click();
    expect(await subdomain(page).inputValue()).toBe("api");
    await page.getByTitle("Cancel edit").click();
    expect([await port(page).inputValue(), await subdomain(page).inputValue()]).toEqual(["", ""]);

    // Start from a preset; while running every preset's Start is disabled.
    await presetRows(page).nth(1).getByTitle("Start").click();
    await until(() => t.calls("start_tunnel"), [
      { config: { protocol: "http", port: 8080, subdomain: "api", domain: null } },
    ]);
    const disabled = presetRows(page).first().getByTitle("Stop the running tunnel first");
    expect(await disabled.isDisabled()).toBe(true);
    // Disabled but reachable, so its title explains why; a click does nothing.
    expect(await disabled.evaluate((b) => getComputedStyle(b).opacity)).toBe("0.4");
    await disabled.dispatchEvent("click");
    expect((await t.calls("start_tunnel")).length).toBe(1);
    // Edit and Delete still work while running.
    await presetRows(page).first().getByTitle("Edit").click();

    await presetRows(page).first().getByTitle("Delete").click();
    await until(() => presetRows(page).allTextContents(), ["apihttp :8080 · api"]);
    await until(() => t.stub((s) => s.saved["presets.json"].presets.length), 1);

    // A save that fails keeps the list on screen and says so where the user pressed.
    await t.stub((s) => s.fail("plugin:store|save", "disk full"));
    await presetRows(page).first().getByTitle("Delete").click();
    await page.getByText("No presets yet.").waitFor();
    await until(() => t.status(), { text: "Error: disk full", error: true });
    await t.context.close();
  });

  it("on a short panel: one preset per Delete press, one per set of values, and the saved, edited and live parts come into view", async () => {
    const many: Record<string, unknown>[] = Array.from({ length: 12 }, (_, i) => ({ name: `p${i}`, protocol: "http", port: 3000 + i, subdomain: null, domain: null, id: `id${i}` }));
    many[11] = { name: "legacy.example.com", protocol: "http", port: 4000, subdomain: null, domain: "legacy.example.com", id: "id11" };
    const t = await openPage(session, {
      height: 410,
      availHeight: 410,
      setup: (stub, presets) => (stub.files["presets.json"] = { presets }),
      arg: many,
    });
    const { page } = t;
    const shown = (l: ReturnType<Page["locator"]>) =>
      l.evaluate((e) => {
        const r = e.getBoundingClientRect();
        const m = document.querySelector("main")!.getBoundingClientRect();
        return r.top >= m.top - 0.5 && r.bottom <= m.bottom + 0.5;
      });
    await until(() => presetRows(page).count(), 12);

    await presetRows(page).first().getByTitle("Delete").dblclick();
    await until(() => presetRows(page).count(), 11);
    await page.waitForTimeout(100);
    expect(await presetRows(page).count()).toBe(11);

    // The saved row comes into view; the same values again save nothing. "1e3" is port 1000.
    await port(page).fill("1e3");
    await page.getByTitle("Save preset").click();
    await until(() => presetRows(page).count(), 12);
    expect(await presetRows(page).last().textContent()).toBe("http:1000http :1000");
    await until(() => shown(presetRows(page).last()), true);
    await page.locator("main").evaluate((m) => (m.scrollTop = 0));
    await page.getByTitle("Save preset").click();
    await until(() => shown(presetRows(page).last()), true);
    expect(await presetRows(page).count()).toBe(12);

    // Edit far down: the form comes into view with focus on its first field; the preset's
    // domain, which the (signed-out) account does not list, is shown as it is.
    await presetRows(page).nth(10).getByTitle("Edit").click();
    const proto = page.locator("label", { hasText: "Proto" }).locator("select");
    await until(() => shown(proto), true);
    expect(await proto.evaluate((e) => e === document.activeElement)).toBe(true);
    const domainSelect = page.locator("label", { hasText: "Custom domain · Pro+" }).locator("select");
    expect(await domainSelect.inputValue()).toBe("legacy.example.com");

    // Going live brings the live card's buttons into view.
    await page.getByTitle("Cancel edit").click();
    await port(page).fill("3000");
    await button(page, "Start").click();
    await t.emit("tavlin://ready", ready);
    await until(() => shown(button(page, "Inspect")), true);
    expect(t.errors).toEqual([]);
    await t.context.close();
  });

  it("the overview drawn again between keys (polls, an error event) loses no typed character", async () => {
    const t = await openPage(session, {
      clock: true,
      setup: (stub, arg) => {
        stub.on("auth_status", true);
        stub.on("list_tunnels", [arg]);
      },
      arg: summary("calm-heron.tavlin.dev"),
    });
    const { page } = t;
    await page.clock.runFor(100);
    await port(page).focus();
    // "1e" is no number yet: the field's value reads empty until the "3".
    for (const [i, key] of [..."1e30"].entries()) {
      await t.stub((s, tunnels) => s.on("list_tunnels", tunnels), i % 2 ? [] : [summary(`t${i}.tavlin.dev`)]);
      await t.emit("tavlin://error", `message ${i}`);
      await page.clock.runFor(5000);
      await page.keyboard.type(key);
    }
    await page.clock.runFor(5000);
    expect(await port(page).inputValue()).toBe("1e30");
    expect(await t.status()).toEqual({ text: "message 3", error: true });
    await t.context.close();
  });

  it("a presets file that holds no list of presets reads as none and the page keeps working", async () => {
    for (const presets of ["x", { name: "api" }, 3, [null]]) {
      const t = await openPage(session, {
        setup: (stub, presets) => {
          stub.files["presets.json"] = { presets };
        },
        arg: presets,
      });
      const { page } = t;
      await page.getByText("No presets yet.").waitFor();
      await port(page).fill("3000");
      await button(page, "Start").click();
      await t.emit("tavlin://ready", ready);
      await until(() => t.status(), { text: "Live · brave-otter.tavlin.dev", error: false });
      await button(page, "Stop tunnel").waitFor();
      expect(await page.locator("canvas").count(), JSON.stringify(presets)).toBe(1);
      expect(t.errors, JSON.stringify(presets)).toEqual([]);
      expect(await t.calls("plugin:store|set")).toEqual([]);
      await t.context.close();
    }
  });

  it("leaving the overview resets the form and ends editing", async () => {
    const t = await openPage(session, {
      setup: (stub) => {
        stub.files["presets.json"] = {
          presets: [{ name: "api", protocol: "tcp", port: 9000, subdomain: "api", domain: null, id: "p1" }],
        };
      },
    });
    const { page } = t;
    await presetRows(page).first().getByTitle("Edit").click();
    await page.getByLabel("Settings").click();
    await page.getByLabel("Overview").click();
    expect(await port(page).inputValue()).toBe("");
    expect(await page.locator("label", { hasText: "Proto" }).locator("select").inputValue()).toBe("http");
    await page.getByTitle("Save preset").waitFor();
    await t.context.close();
  });

  it("a 63-character live host wraps inside the panel, light and dark", async () => {
    // The longest subdomain the form accepts, with no hyphen to break at.
    const sub = "abcdefghijklmnopqrstuvwxyz0123456789".repeat(2).slice(0, 63);
    const host = `${sub}.tavlin.dev`;
    const long = { url: `https://${host}`, host, target: "localhost:3000", inspector: null };
    for (const theme of ["light", "dark"]) {
      const t = await openPage(session, {
        setup: (stub, arg) => {
          stub.files["settings.json"] = { theme: arg.theme };
          stub.files["presets.json"] = {
            presets: [{ name: arg.sub, protocol: "http", port: 3000, subdomain: arg.sub, domain: null, id: "p1" }],
          };
          stub.on("auth_status", true);
          stub.on("tunnel_state", { running: true, ready: arg.long });
          stub.on("list_tunnels", [arg.summary]);
        },
        arg: { theme, sub, long, summary: summary(host) },
      });
      const { page } = t;
      await until(() => t.status(), { text: `Live · ${host}`, error: false });
      await until(() => tunnelRows(page).count(), 1);
      await page.waitForTimeout(200);
      expect(await sidewaysOverflow(page), theme).toEqual([]);
      expect(await wholeInView(button(page, "Stop tunnel")), theme).toBe(true);
      await shoot(page, `overview-live-long-host-${theme}`);
      await t.context.close();
    }
  });

  it("polls the tunnel state every 4000 ms, one at a time: a stop from the tray clears the live card and says Stopped", async () => {
    const arg = { url: ready.url, host: ready.host, target: ready.target, inspector: null };
    const t = await openPage(session, {
      clock: true,
      setup: (stub, arg) => stub.on("tunnel_state", { running: true, ready: arg }),
      arg,
    });
    const { page } = t;
    await page.clock.runFor(100);
    await until(() => t.status(), { text: "Live · brave-otter.tavlin.dev", error: false });
    // A client error stays while the same tunnel is live.
    await t.emit("tavlin://error", "upstream connection refused");
    await page.clock.runFor(4000);
    await until(() => t.calls("tunnel_state").then((c) => c.length), 2);
    expect(await t.status()).toEqual({ text: "upstream connection refused", error: true });
    await t.emit("tavlin://ready", arg);
    await page.clock.runFor(100);
    await until(() => t.status(), { text: "Live · brave-otter.tavlin.dev", error: false });
    await t.stub((s) => s.on("tunnel_state", { running: false, ready: null }));
    await page.clock.runFor(3700);
    expect(await page.locator("canvas").count()).toBe(1);
    await page.clock.runFor(200);
    await until(() => page.locator("canvas").count(), 0);
    expect(await t.status()).toEqual({ text: "Stopped", error: false });
    await button(page, "Start").waitFor();
    expect((await t.calls("tunnel_state")).length).toBe(3);

    // A poll that does not answer: no other is started meanwhile, and the user's start goes out at once.
    await t.stub((s) => ((window as any).polls = s.hold("tunnel_state")));
    await page.clock.runFor(60000);
    expect((await t.calls("tunnel_state")).length).toBe(4);
    await port(page).fill("3000");
    await button(page, "Start").click();
    await until(() => t.calls("start_tunnel").then((c) => c.length), 1);
    await t.stub(() => (window as any).polls.release({ running: false, ready: null }));
    await page.clock.runFor(4000);
    expect((await t.calls("tunnel_state")).length).toBe(5);
    await t.context.close();
  });

  it("a burst of client events faster than the page draws: drawn about once a frame, the latest wins, the form answers", async () => {
    const t = await openPage(session);
    const { page } = t;
    await until(() => t.calls("plugin:event|listen").then((c) => c.length), 5);
    await port(page).fill("3000");
    await button(page, "Start").click();
    await button(page, "Stop tunnel").waitFor();
    // Each event in a task of its own, as the native side delivers them: ready lines for ever new
    // tunnels and error lines, 6,000 in all.
    const counts = await page.evaluate(
      ([n, base]) =>
        new Promise<{ frames: number; statusWrites: number; qrDraws: number }>((resolve) => {
          const status = document.querySelector('[data-testid="status"]')!;
          let statusWrites = 0;
          new MutationObserver(() => statusWrites++).observe(status, { childList: true, characterData: true, subtree: true });
          let qrDraws = 0;
          const getContext = HTMLCanvasElement.prototype.getContext;
          HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement, ...args: any[]) {
            qrDraws++;
            return (getContext as any).apply(this, args);
          } as any;
          let frames = 0;
          let done = false;
          const frame = () => {
            frames++;
            if (!done) requestAnimationFrame(frame);
          };
          requestAnimationFrame(frame);
          const channel = new MessageChannel();
          let i = 0;
          channel.port1.onmessage = () => {
            const stub = (window as any).__nativeStub;
            if (i % 2 === 0) {
              const host = `t${i}.tavlin.dev`;
              stub.emit("tavlin://ready", { ...base, url: `https://${host}`, host });
            } else {
              stub.emit("tavlin://error", `upstream connection refused ${i}`);
            }
            if (++i < n) channel.port2.postMessage(0);
            else
              requestAnimationFrame(() =>
                requestAnimationFrame(() => {
                  done = true;
                  resolve({ frames, statusWrites, qrDraws });
                }),
              );
          };
          channel.port2.postMessage(0);
        }),
      [6000, ready] as const,
    );
    expect(await t.status()).toEqual({ text: "upstream connection refused 5999", error: true });
    expect(await page.getByText("https://t5998.tavlin.dev", { exact: true }).count()).toBe(1);
    // Drawn once per frame at most (and after a short wait where no frame came): far fewer than
    // one drawing per event.
    expect(counts.statusWrites).toBeLessThanOrEqual(counts.frames + 10);
    expect(counts.qrDraws).toBeLessThanOrEqual(counts.frames + 10);
    expect(counts.statusWrites).toBeLessThan(600);
    await button(page, "Stop tunnel").click();
    await port(page).fill("8080");
    expect(await port(page).inputValue()).toBe("8080");
    expect(t.errors).toEqual([]);
    await t.context.close();
  });

  it("subscribes in order at start, follows tray:navigate and forwards console errors", async () => {
    const t = await openPage(session);
    const { page } = t;
    await until(() => t.calls("plugin:event|listen").then((c) => c.map((a) => a.event)), [
      "tavlin://ready",
      "tavlin://stopped",
      "tavlin://error",
      "tavlin://logged-in",
      "tray:navigate",
    ]);
    await page.evaluate(() => {
      function reportFromPage() {
        console.error("render failed:", new TypeError("x is undefined"), { view: "overview" });
        console.info("not forwarded");
      }
      reportFromPage();
    });
    await until(() => t.calls("plugin:log|log"), [
      {
        level: 5,
        message: 'render failed: TypeError: x is undefined {"view":"overview"}',
        location: expect.stringMatching(/^reportFromPage@/),
      },
    ]);
    await t.emit("tray:navigate", "settings");
    await page.getByRole("heading", { name: "Preferences" }).waitFor();
    await t.emit("tray:navigate", "about");
    await page.getByRole("heading", { name: "Active tunnels" }).waitFor();
    await t.emit("tray:navigate", "settings");
    await page.getByRole("heading", { name: "Preferences" }).waitFor();
    await t.emit("tray:navigate", "overview");
    await page.getByRole("heading", { name: "Active tunnels" }).waitFor();
    await t.context.close();
  });

  it("asks for the panel height, capped at H", async () => {
    const short = await openPage(session, { availHeight: 1000 });
    await until(async () => (await short.calls("resize_to")).length > 0, true);
    const heights = (await short.calls("resize_to")).map((c) => c.height);
    const rootHeight = await short.page.evaluate(() => document.getElementById("root")!.firstElementChild!.getBoundingClientRect().height);
    expect(heights.at(-1)).toBe(Math.ceil(rootHeight));
    expect(await short.page.locator("main").evaluate((m) => getComputedStyle(m).maxHeight)).toBe("882px");
    await short.context.close();

    // A small screen: H = 360, the main area at most 290 px, a taller page asks for 360.
    const tall = await openPage(session, {
      availHeight: 400,
      setup: (stub) => {
        stub.files["presets.json"] = {
          presets: Array.from({ length: 12 }, (_, i) => ({ name: `p${i}`, protocol: "http", port: 3000 + i, subdomain: null, domain: null, id: `id${i}` })),
        };
      },
    });
    await tall.page.getByText("p11").waitFor();
    await until(async () => (await tall.calls("resize_to")).at(-1)?.height, 360);
    expect(await tall.page.locator("main").evaluate((m) => getComputedStyle(m).maxHeight)).toBe("290px");
    await tall.context.close();
  });
});

export type { TestPage };
