// Keyboard, screen-reader and zoom checks of both views, with axe-core for the rules it knows.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openPage, shoot, sidewaysOverflow, start, wholeInView, type PageOptions, type Session, type TestPage } from "./harness";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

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
  inspector: null,
};
const me = { email: "ada@example.com", name: "Ada Lovelace", current_team: { name: "Analytical", slug: "a", plan: "pro" }, abilities: [] };
const presets = [
  { name: "api", protocol: "http", port: 8080, subdomain: "api", domain: null, id: "p1" },
  { name: "db", protocol: "tcp", port: 5432, subdomain: null, domain: null, id: "p2" },
  { name: "web", protocol: "http", port: 3000, subdomain: null, domain: null, id: "p3" },
];

async function until<T>(read: () => Promise<T>, expected: T) {
  await expect.poll(read, { timeout: 5000 }).toEqual(expected);
}

/** axe-core's findings (WCAG 2 A and AA, best practice), colour contrast left out: the colours are given. */
async function axe(page: Page): Promise<string[]> {
  await page.addScriptTag({ content: axeSource });
  return page.evaluate(async () => {
    const result = await (window as any).axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
      rules: { "color-contrast": { enabled: false } },
    });
    return result.violations.map((v: any) => `${v.id}: ${v.nodes.map((n: any) => n.target.join(" ")).join(", ")}`);
  });
}

const focused = (page: Page) =>
  page.evaluate(() => {
    const e = document.activeElement as HTMLElement | null;
    return e?.getAttribute("aria-label") ?? e?.getAttribute("title") ?? e?.textContent?.trim() ?? null;
  });

type Scene = [string, PageOptions, (t: TestPage) => Promise<void>];
const scenes: Scene[] = [
  ["overview idle", {}, async (t) => void (await t.page.getByText("No presets yet.").waitFor())],
  [
    "overview error",
    { setup: (stub) => stub.files["presets.json"] = { presets: [{ name: "api", protocol: "http", port: 8080, subdomain: "api", domain: null, id: "p1" }] } },
    async (t) => {
      await t.page.getByRole("button", { name: "Start", exact: true }).click();
      await until(() => t.status(), { text: "Enter a port.", error: true });
    },
  ],
  [
    "overview live",
    {
      setup: (stub, arg) => {
        stub.on("auth_status", true);
        stub.on("tunnel_state", { running: true, ready: arg.ready });
        stub.on("list_tunnels", [{ id: "1", host: arg.ready.host, url: arg.ready.url, target: "localhost:3000", protocol: "http", started_at: "" }]);
        stub.files["presets.json"] = { presets: arg.presets };
      },
      arg: { ready, presets },
    },
    async (t) => void (await t.page.getByRole("img", { name: `QR code of ${ready.url}` }).waitFor()),
  ],
  [
    "settings signed out",
    {},
    async (t) => {
      await t.page.getByLabel("Settings").click();
      await t.page.getByRole("textbox", { name: "API key" }).waitFor();
    },
  ],
  [
    "settings signed in",
    { setup: (stub, me) => (stub.on("auth_status", true), stub.on("current_account", me)), arg: me },
    async (t) => {
      await t.page.getByLabel("Settings").click();
      await t.page.getByRole("button", { name: "Sign out" }).waitFor();
    },
  ],
];

describe("access", () => {
  it("axe finds nothing but the given colours, in both views and both themes", async () => {
    for (const theme of ["light", "dark"]) {
      for (const [name, options, reach] of scenes) {
        const setup = options.setup;
        const t = await openPage(session, {
          ...options,
          setup: (stub, arg) => {
            stub.files["settings.json"] = { theme: arg.theme };
            if (arg.setup) new Function("stub", "arg", `(${arg.setup})(stub, arg)`)(stub, arg.arg);
          },
          arg: { theme, setup: setup?.toString(), arg: options.arg },
        });
        await until(() => t.page.evaluate(() => document.documentElement.className), theme === "dark" ? "dark" : "");
        await reach(t);
        expect(await axe(t.page), `${name}, ${theme}`).toEqual([]);
        expect(t.errors).toEqual([]);
        await t.context.close();
      }
    }
  });

  it("shows a focus ring on keyboard focus only; fields keep their ring border; reduced motion stills transitions", async () => {
    const t = await openPage(session);
    const { page } = t;
    const outline = (name: string) =>
      page.getByRole("button", { name, exact: true }).evaluate((e) => {
        const s = getComputedStyle(e);
        return s.outlineStyle === "none" ? "none" : `${s.outlineStyle} ${s.outlineWidth}`;
      });
    await page.getByRole("button", { name: "Start", exact: true }).click();
    expect(await outline("Start")).toBe("none");
    await page.keyboard.press("Tab");
    expect(await focused(page)).toBe("Save preset");
    expect(await outline("Save preset")).toBe("solid 2px");
    // A field shows focus as a ring-coloured band two pixels wide (its border and an outline on
    // it), by mouse or keyboard.
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    expect(await page.evaluate(() => (document.activeElement as HTMLInputElement).placeholder)).toBe("3000");
    const band = () =>
      page.evaluate(() => {
        const s = getComputedStyle(document.activeElement!);
        return [s.outlineStyle, s.outlineWidth, s.outlineOffset, s.outlineColor === s.borderTopColor];
      });
    await until(band, ["solid", "1px", "0px", true]);
    await page.getByRole("spinbutton", { name: "Port" }).click();
    await until(band, ["solid", "1px", "0px", true]);
    await shoot(page, "overview-port-focused-light");

    await page.getByLabel("Settings").click();
    const sw = page.getByRole("switch", { name: "Dark mode" });
    const duration = () => sw.evaluate((e) => getComputedStyle(e).transitionDuration);
    expect(await duration()).toBe("0.15s");
    await page.emulateMedia({ reducedMotion: "reduce" });
    expect(await duration()).toBe("0s");
    await t.context.close();
  });

  it("every control's keyboard focus indicator keeps 3:1 against what is next to it, light and dark", async () => {
    /** The focused control's indicator: its colour against the background around it, and its width. */
    const measure = (page: Page) =>
      page.evaluate(() => {
        const e = document.activeElement;
        if (!e || e === document.body) return null;
        const canvas = document.createElement("canvas");
        canvas.width = canvas.height = 1;
        const ctx = canvas.getContext("2d", { willReadFrequently: true })!;
        const rgba = (colour: string) => {
          ctx.clearRect(0, 0, 1, 1);
          ctx.fillStyle = "#000";
          ctx.fillStyle = colour;
          ctx.fillRect(0, 0, 1, 1);
          const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
          return [r, g, b, a / 255];
        };
        const over = (top: number[], below: number[]) => top.slice(0, 3).map((c, i) => c * top[3] + below[i] * (1 - top[3]));
        const luminance = (rgb: number[]) =>
          rgb
            .map((c) => c / 255)
            .map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
            .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
        const ratio = (a: number[], b: number[]) => {
          const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
          return (hi + 0.05) / (lo + 0.05);
        };
        // What shows around the control: its ancestors' backgrounds over one another (the panel
        // box is opaque).
        const layers: number[][] = [];
        for (let p = e.parentElement; p; p = p.parentElement) layers.push(rgba(getComputedStyle(p).backgroundColor));
        const around = layers.reverse().reduce((below, top) => over(top, below), [255, 255, 255]);
        const s = getComputedStyle(e);
        const name = e.getAttribute("aria-label") ?? e.getAttribute("title") ?? (e.textContent?.trim() || e.tagName);
        if (s.outlineStyle === "none" || parseFloat(s.outlineWidth) === 0) return { e: name, ratio: 0, width: 0 };
        // A field's outline lies on its border, in the same colour: the two make one indicator.
        const width = parseFloat(s.outlineWidth) + (e.matches("input, select") && s.borderTopColor === s.outlineColor ? parseFloat(s.borderTopWidth) : 0);
        return { e: name, ratio: Math.round(ratio(over(rgba(s.outlineColor), around), around) * 100) / 100, width };
      });
    for (const theme of ["light", "dark"]) {
      for (const [name, options, reach] of scenes) {
        const setup = options.setup;
        const t = await openPage(session, {
          ...options,
          setup: (stub, arg) => {
            stub.files["settings.json"] = { theme: arg.theme };
            if (arg.setup) new Function("stub", "arg", `(${arg.setup})(stub, arg)`)(stub, arg.arg);
          },
          arg: { theme, setup: setup?.toString(), arg: options.arg },
        });
        await until(() => t.page.evaluate(() => document.documentElement.className), theme === "dark" ? "dark" : "");
        await reach(t);
        // Tab from the top of the panel through every control; colours drawn at once, not faded in.
        await t.page.emulateMedia({ reducedMotion: "reduce" });
        await t.page.mouse.click(2, 2);
        const found: { e: string; ratio: number; width: number }[] = [];
        for (let i = 0; i < 40; i++) {
          await t.page.keyboard.press("Tab");
          const m = await measure(t.page);
          if (!m || found.some((f) => f.e === m.e)) break;
          found.push(m);
        }
        expect(found.length, `${name}, ${theme}`).toBeGreaterThan(4);
        const weak = found.filter((f) => f.ratio < 3 || f.width < 2).map((f) => `${f.e}: ${f.ratio}:1, ${f.width}px`);
        expect(weak, `${name}, ${theme}`).toEqual([]);
        await t.context.close();
      }
    }
  }, 120_000);

  it("moves focus to the control that takes a removed one's place; Escape cancels editing", async () => {
    const t = await openPage(session, {
      setup: (stub, presets) => (stub.files["presets.json"] = { presets }),
      arg: presets,
    });
    const { page } = t;
    const press = async (name: string, key = "Enter") => {
      await page.getByRole("button", { name, exact: true }).focus();
      await page.keyboard.press(key);
    };
    await page.getByRole("spinbutton", { name: "Port" }).fill("3000");
    await press("Start");
    await until(() => focused(page), "Stop tunnel");
    await press("Stop tunnel");
    await until(() => focused(page), "Start");
    // A start that fails brings the form back with focus on Start.
    await t.stub((s) => s.fail("start_tunnel", "the client could not be started"));
    await press("Start");
    await until(() => t.status(), { text: "Error: the client could not be started", error: true });
    await until(() => focused(page), "Start");

    // Edit: focus on the form's first field; Escape leaves editing; Cancel edit hands focus on.
    await press("Edit preset web");
    await until(() => page.evaluate(() => document.activeElement?.tagName), "SELECT");
    expect(await page.getByRole("spinbutton", { name: "Port" }).inputValue()).toBe("3000");
    await page.keyboard.press("Escape");
    await page.getByTitle("Save preset").waitFor();
    expect(await page.getByRole("spinbutton", { name: "Port" }).inputValue()).toBe("");
    await press("Edit preset db");
    await press("Cancel edit");
    await until(() => focused(page), "Save preset");

    // Delete: the next row's Delete, then the one before, then Save preset.
    await press("Delete preset api");
    await until(() => focused(page), "Delete preset db");
    await press("Delete preset web");
    await until(() => focused(page), "Delete preset db");
    await page.keyboard.press("Enter");
    await until(() => focused(page), "Save preset");

    // A key saved by keyboard: the signed-in form's Sign out; signing out: the key field.
    await t.stub((s, me) => s.on("validate_and_store_api_key", me), me);
    await page.getByLabel("Settings").click();
    await page.getByRole("textbox", { name: "API key" }).fill("tvl_good");
    await press("Save");
    await until(() => focused(page), "Sign out");
    await page.keyboard.press("Enter");
    await until(() => focused(page), "API key");
    expect(t.errors).toEqual([]);
    await t.context.close();
  });

  it("names the form's fields by their captions, not by their values or placeholders", async () => {
    const t = await openPage(session, {
      setup: (stub) => {
        stub.on("auth_status", true);
        stub.on("list_domains", { apex: "", reserved_subdomains: [], custom_domains: [{ hostname: "shop.example.com" }] });
      },
    });
    const { page } = t;
    const names: [string, string][] = [
      ["combobox", "Protocol"],
      ["spinbutton", "Port"],
      ["combobox", "Custom domain · Pro+"],
      ["combobox", "Subdomain · Pro+"],
    ];
    await page.getByRole("combobox", { name: "Custom domain · Pro+", exact: true }).waitFor();
    await page.getByRole("spinbutton", { name: "Port", exact: true }).fill("3000");
    for (const [role, name] of names) {
      expect(await page.getByRole(role as "combobox", { name, exact: true }).count(), name).toBe(1);
    }
    await t.context.close();
  });

  it("names each control by what and which, and reads messages out", async () => {
    const t = await openPage(session, {
      setup: (stub, arg) => {
        stub.on("auth_status", true);
        stub.on("tunnel_state", { running: true, ready: arg.ready });
        stub.on("list_tunnels", [{ id: "1", host: arg.ready.host, url: arg.ready.url, target: "localhost:3000", protocol: "http", started_at: "" }]);
        stub.files["presets.json"] = { presets: arg.presets };
      },
      arg: { ready, presets },
    });
    const { page } = t;
    await page.getByRole("heading", { level: 1, name: "tavlin" }).waitFor();
    await page.getByRole("img", { name: `QR code of ${ready.url}` }).waitFor();
    for (const name of [`Copy URL of ${ready.host}`, `Open ${ready.host}`, "Edit preset api", "Delete preset db"]) {
      expect(await page.getByRole("button", { name, exact: true }).count(), name).toBe(1);
    }
    // The disabled Start stays reachable and says why.
    const startApi = page.getByRole("button", { name: "Start preset api" });
    await startApi.focus();
    expect(await focused(page)).toBe("Start preset api");
    expect(await startApi.getAttribute("title")).toBe("Stop the running tunnel first");
    expect(await startApi.getAttribute("aria-disabled")).toBe("true");

    // The status line is read out through the page's announcer when it is written, errors at
    // once; it is no live region itself, or it would be read twice.
    const spoken = (level: string) => page.locator(`main > [aria-live="${level}"]`).textContent();
    const status = page.getByTestId("status");
    expect([await status.getAttribute("role"), await status.getAttribute("aria-live")]).toEqual([null, null]);
    await t.emit("tavlin://error", "upstream connection refused");
    await until(() => spoken("assertive"), "upstream connection refused");

    // The settings' message lines are read out: errors at once.
    await page.getByLabel("Settings").click();
    await page.getByRole("button", { name: "Save" }).click();
    await until(() => spoken("assertive"), "Enter an API key.");
    await page.getByRole("button", { name: "Check for updates" }).click();
    await until(() => spoken("polite"), "You're on the latest version.");
    expect(t.errors).toEqual([]);
    await t.context.close();
  });

  it("stays whole at 150 % and 200 % zoom, and its text follows the user's text size", async () => {
    const live: PageOptions = {
      setup: (stub, arg) => {
        stub.on("auth_status", true);
        stub.on("tunnel_state", { running: true, ready: arg.ready });
        stub.on("list_tunnels", [{ id: "1", host: arg.ready.host, url: arg.ready.url, target: "localhost:3000", protocol: "http", started_at: "" }]);
        stub.files["presets.json"] = { presets: arg.presets };
      },
      arg: { ready, presets },
    };
    // [case, viewport width, root text size]: zoom narrows the panel in CSS pixels.
    const cases: [string, number, string | null][] = [
      ["zoom 150 %", 267, null],
      ["zoom 200 %", 200, null],
      ["text 200 %", 400, "200%"],
    ];
    for (const [name, width, text] of cases) {
      const t = await openPage(session, { ...live, width });
      const { page } = t;
      if (text) await page.addStyleTag({ content: `html { font-size: ${text} }` });
      await page.getByRole("button", { name: "Inspect" }).waitFor();
      await page.waitForTimeout(100);
      expect(await sidewaysOverflow(page), `overview, ${name}`).toEqual([]);
      for (const button of ["Copy", "Open", "Inspect", "Stop tunnel"]) {
        expect(await wholeInView(page.getByRole("button", { name: button, exact: true })), `${button}, ${name}`).toBe(true);
      }
      if (text) {
        const size = (l: ReturnType<Page["locator"]>) => l.first().evaluate((e) => getComputedStyle(e).fontSize);
        expect(await size(page.getByTestId("status"))).toBe("24px");
        expect(await size(page.getByText("web", { exact: true }))).toBe("26px");
        expect(await size(page.getByRole("heading", { name: "Presets" }))).toBe("20px");
        expect(await size(page.getByRole("heading", { name: "tavlin" }))).toBe("30px");
      }
      await shoot(page, `overview-live-${name.replace(/[ %]+/g, "-")}`.replace(/-$/, ""));

      await page.getByLabel("Settings").click();
      const link = page.getByRole("button", { name: "Generate a key in the dashboard ↗" });
      await link.waitFor();
      expect(await sidewaysOverflow(page), `settings, ${name}`).toEqual([]);
      expect(await wholeInView(link), name).toBe(true);
      expect(await wholeInView(page.getByRole("button", { name: "Check for updates" })), name).toBe(true);
      await t.context.close();
    }
  });
});
