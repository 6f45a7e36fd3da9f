// Builds the page into dist/ so that dist/ is always whole: Vite writes into a fresh directory,
// which then replaces dist/ (other builds may read dist/ at any moment).
import { readdirSync, renameSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const out = join(web, `dist.tmp-${process.pid}`);
const old = join(web, `dist.old-${process.pid}`);
const dist = join(web, "dist");

try {
  await build({ root: web, logLevel: "warn", build: { outDir: out, emptyOutDir: true } });
  const assets = readdirSync(join(out, "assets")).sort();
  const top = readdirSync(out).sort();
  const expected =
    top.join(",") === "assets,index.html" &&
    assets.length === 2 &&
    assets.some((a) => /^index-[\w-]+\.css$/.test(a)) &&
    assets.some((a) => /^index-[\w-]+\.js$/.test(a));
  if (!expected) {
    throw new Error(`page build must give index.html and one script and one style sheet, got ${top} / ${assets}`);
  }
  let hadDist = true;
  try {
    renameSync(dist, old);
  } catch {
    hadDist = false;
  }
  renameSync(out, dist);
  if (hadDist) rmSync(old, { recursive: true, force: true });
  console.log(`page built: dist/index.html, dist/assets/${assets.join(", dist/assets/")}`);
} catch (e) {
  rmSync(out, { recursive: true, force: true });
  console.error(e instanceof Error ? e.message : e);
  process.exit(1);
}
