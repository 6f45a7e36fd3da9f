// Drives the built page in Debian's Chromium, over the real bridge script and the scripted
// native stand-in, served from a local static server on 127.0.0.1.
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from "playwright-core";
import type { NativeStub } from "../support/stub";

const web = fileURLToPath(new URL("../..", import.meta.url));
export const dist = join(web, "dist");
export const screenshots = join(web, "..", "test-artifacts", "screenshots");
const stubScript = readFileSync(join(web, "tests/support/native-stub.js"), "utf8");
const bridgeScript = readFileSync(join(web, "bridge/tavlin-bridge.js"), "utf8");

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
};

function serve(): Promise<Server> {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname));
    let file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file) || path === "/") file = join(dist, "index.html");
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

export interface Session {
  browser: Browser;
  baseUrl: string;
  close(): Promise<void>;
}

export async function start(): Promise<Session> {
  if (!existsSync(join(dist, "index.html"))) throw new Error("build the page first (npm run build)");
  // Playwright gives each launch a fresh, temporary user-data-dir.
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const server = await serve();
  const { port } = server.address() as AddressInfo;
  return {
    browser,
    baseUrl: `http://127.0.0.1:${port}/`,
    async close() {
      await browser.close();
      await new Promise((r) => server.close(r));
    },
  };
}

export interface PageOptions {
  /** Runs in the page before its script, with `arg`: scripts the native stand-in. */
  setup?: (stub: NativeStub, arg: any) => void;
  arg?: unknown;
  availHeight?: number;
  height?: number;
  /** The viewport's width in CSS pixels: 400 is the panel; 200 is the panel at 200 % zoom. */
  width?: number;
  /** Installs a paused fake clock before the page's script runs. */
  clock?: boolean;
}

export interface TestPage {
  page: Page;
  context: BrowserContext;
  errors: string[];
  /** Runs `fn` against the stand-in inside the page. */
  stub<R>(fn: (stub: NativeStub, arg: any) => R, arg?: unknown): Promise<Awaited<R>>;
  calls(cmd: string): Promise<Record<string, any>[]>;
  emit(event: string, payload: unknown): Promise<number>;
  status(): Promise<{ text: string; error: boolean }>;
}

export async function openPage(session: Session, options: PageOptions = {}): Promise<TestPage> {
  const context = await session.browser.newContext({
    viewport: { width: options.width ?? 400, height: options.height ?? 720 },
  });
  // A step that cannot happen fails with its own message, well inside the test's time.
  context.setDefaultTimeout(8000);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(stubScript);
  await page.addInitScript(bridgeScript);
  if (options.availHeight !== undefined) {
    await page.addInitScript((h) => Object.defineProperty(screen, "availHeight", { get: () => h }), options.availHeight);
  }
  if (options.setup) {
    await page.addInitScript(
      ([fn, arg]) => new Function("stub", "arg", `(${fn})(stub, arg)`)(window.__nativeStub, arg),
      [options.setup.toString(), options.arg] as const,
    );
  }
  if (options.clock) {
    // Paused: only runFor moves the page's time, however slowly the machine loads the page.
    const now = Date.now();
    await page.clock.install({ time: now });
    await page.clock.pauseAt(now);
  }
  await page.goto(session.baseUrl);
  await page.locator("header").waitFor();
  const t: TestPage = {
    page,
    context,
    errors,
    stub: (fn, arg) =>
      page.evaluate(([src, a]) => new Function("stub", "arg", `return (${src})(stub, arg)`)(window.__nativeStub, a), [fn.toString(), arg] as const),
    calls: (cmd) => t.stub((s, c) => s.callsOf(c), cmd),
    emit: (event, payload) => t.stub((s, [e, p]) => s.emit(e, p), [event, payload]),
    status: async () => {
      const line = page.getByTestId("status");
      const cls = (await line.getAttribute("class")) ?? "";
      return { text: (await line.textContent()) ?? "", error: cls.includes("text-destructive") };
    },
  };
  return t;
}

/** A neutral backdrop stands in for the desktop behind the transparent window. */
export async function shoot(page: Page, name: string): Promise<void> {
  mkdirSync(screenshots, { recursive: true });
  await page.addStyleTag({ content: "html { background: #8a8f98 !important; }" });
  await page.screenshot({ path: join(screenshots, `${name}.png`) });
  await page.addStyleTag({ content: "html { background: transparent !important; }" });
}

/** RGBA pixel counts of the QR canvas: how many are transparent, and the colour of the rest. */
export function qrPixels(page: Page) {
  return page.evaluate(() => {
    const canvas = document.querySelector("canvas")!;
    const data = canvas.getContext("2d")!.getImageData(0, 0, canvas.width, canvas.height).data;
    const colours = new Map<string, number>();
    let transparent = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] === 0) transparent++;
      else {
        const hex = "#" + [data[i], data[i + 1], data[i + 2]].map((v) => v.toString(16).padStart(2, "0")).join("");
        colours.set(hex, (colours.get(hex) ?? 0) + 1);
      }
    }
    return { width: canvas.width, height: canvas.height, transparent, colours: Object.fromEntries(colours) };
  });
}

/**
 * What runs past its box inside the main area: the main area itself when it can scroll sideways,
 * and every element whose content is wider than it while its overflow is visible (a clipped
 * element, such as one ending in an ellipsis, is allowed).
 */
export function sidewaysOverflow(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const main = document.querySelector("main")!;
    const describe = (e: Element) => `${e.tagName.toLowerCase()} "${e.textContent?.slice(0, 40)}"`;
    const found: string[] = [];
    if (main.scrollWidth > main.clientWidth) found.push(`main scrolls sideways by ${main.scrollWidth - main.clientWidth}px`);
    const bounds = main.getBoundingClientRect();
    for (const e of main.querySelectorAll<HTMLElement>("*")) {
      if (!(e instanceof HTMLElement) || e.getClientRects().length === 0) continue;
      const r = e.getBoundingClientRect();
      if (r.left < bounds.left - 0.5 || r.right > bounds.right + 0.5) found.push(`outside: ${describe(e)}`);
      else if (getComputedStyle(e).overflowX === "visible" && e.clientWidth > 0 && e.scrollWidth > e.clientWidth + 1) {
        found.push(`content wider than its box: ${describe(e)}`);
      }
    }
    return found;
  });
}

/** Whether the element's whole box lies inside both the viewport and the main area. */
export function wholeInView(element: Locator): Promise<boolean> {
  return element.evaluate((e) => {
    const r = e.getBoundingClientRect();
    const m = document.querySelector("main")!.getBoundingClientRect();
    return r.left >= Math.max(0, m.left) && r.right <= Math.min(innerWidth, m.right) && r.width >= e.scrollWidth;
  });
}
