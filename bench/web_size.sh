#!/usr/bin/env bash
# Size of the built page against its goals: script <= 120,000 bytes and <= 40,000 bytes
# Brotli-compressed (quality 11, as embedded), style sheet <= 16,000 bytes.
# Builds the page first when web/dist is missing. Prints the figures; exits 1 past a goal.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -f web/dist/index.html ]]; then
  (cd web && sh scripts/ensure-deps.sh && node scripts/build.mjs)
fi
node - <<'JS'
const fs = require("fs");
const zlib = require("zlib");
const dir = "web/dist/assets";
const files = fs.readdirSync(dir);
const pick = (ext) => {
  const f = files.filter((n) => n.endsWith(ext));
  if (f.length !== 1) throw new Error(`expected one ${ext} file in ${dir}, found ${f.length}`);
  return `${dir}/${f[0]}`;
};
const brotli = (b) =>
  zlib.brotliCompressSync(b, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
const js = fs.readFileSync(pick(".js"));
const css = fs.readFileSync(pick(".css"));
const html = fs.readFileSync("web/dist/index.html");
const rows = [
  ["script bytes", js.length, 120000],
  ["script brotli bytes", brotli(js), 40000],
  ["style sheet bytes", css.length, 16000],
  ["style sheet brotli bytes", brotli(css), null],
  ["document bytes", html.length, null],
];
let over = false;
for (const [name, value, limit] of rows) {
  const verdict = limit === null ? "" : value <= limit ? `  (goal <= ${limit}: ok)` : `  (goal <= ${limit}: OVER)`;
  if (limit !== null && value > limit) over = true;
  console.log(`${name.padEnd(26)} ${String(value).padStart(8)}${verdict}`);
}
process.exit(over ? 1 : 0);
JS
