// Writes the third-party notices, the Debian copyright file and the RPM licence expression from
// the bundled packages' own metadata:
// - the page's npm packages as the page build found them in its bundle (dist-third-party.json),
//   and the packages whose style sheets the page's CSS imports (Tailwind's output);
// - the Debian packages that own the given files (headers and static archives compiled into the
//   executable), with their copyright files as Debian ships them.
//
// node notices.mjs --base COPYRIGHT --web WEB_DIR --file PATH... --notices OUT --copyright OUT --license OUT
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const args = { file: [] };
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, "");
  if (key === "file") args.file.push(process.argv[i + 1]);
  else args[key] = process.argv[i + 1];
}

const rule = "-".repeat(72);
// Debian's short names where SPDX has another; the rest are taken as they are.
const spdx = {
  Expat: "MIT",
  Boost: "BSL-1.0",
  "BSD-2-clause": "BSD-2-Clause",
  "BSD-3-clause": "BSD-3-Clause",
  CC0: "CC0-1.0",
  "public-domain": "LicenseRef-public-domain",
};
const licenses = new Set(["LicenseRef-proprietary"]);

// A DEP-5 field value: continuation lines start with a space, an empty line is " .".
const indent = (text) =>
  text
    .replace(/\r\n/g, "\n")
    .trim()
    .split("\n")
    .map((line) => (line.trim() === "" ? " ." : ` ${line.replace(/\s+$/, "")}`))
    .join("\n");

// --- The page's npm packages -------------------------------------------------------------------
function packageInfo(dir) {
  const pkg = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
  const file = readdirSync(dir).find((name) => /^(licen[cs]e|copying)(\.|$)/i.test(name));
  const author = typeof pkg.author === "string" ? pkg.author : (pkg.author?.name ?? null);
  return {
    name: pkg.name,
    version: pkg.version,
    license: pkg.license ?? null,
    licenseText: file ? readFileSync(join(dir, file), "utf8") : null,
    noticeText: null,
    homepage: pkg.homepage ?? null,
    author,
  };
}

// No page build (an empty --web): the executable embeds a placeholder page.
const web = args.web;
const bundled = web ? join(web, "dist-third-party.json") : "";
const npm = web ? JSON.parse(readFileSync(bundled, "utf8")) : [];
// Style sheets are not modules of the script bundle: their package imports are read from the sources.
const cssDir = web ? join(web, "src") : "";
if (web && existsSync(cssDir)) {
  for (const name of readdirSync(cssDir, { recursive: true }).filter((f) => String(f).endsWith(".css"))) {
    const css = readFileSync(join(cssDir, String(name)), "utf8");
    for (const [, spec] of css.matchAll(/@import\s+["']([^"'./][^"']*)["']/g)) {
      const parts = spec.split("/");
      const pkgName = spec.startsWith("@") ? parts.slice(0, 2).join("/") : parts[0];
      if (!npm.some((p) => p.name === pkgName)) npm.push(packageInfo(join(web, "node_modules", pkgName)));
    }
  }
}
npm.sort((a, b) => a.name.localeCompare(b.name));

// --- The Debian packages -----------------------------------------------------------------------
function debianPackage(file) {
  // "libsodium-dev:amd64: /usr/lib/x86_64-linux-gnu/libsodium.a"
  const owner = execFileSync("dpkg-query", ["-S", file], { encoding: "utf8" }).split("\n")[0];
  const bare = owner.split(": ")[0].split(",")[0].trim().replace(/:.*$/, "");
  const version = execFileSync("dpkg-query", ["-W", "-f=${Version}", bare], { encoding: "utf8" });
  return { name: bare, version, copyright: readFileSync(`/usr/share/doc/${bare}/copyright`, "utf8") };
}
const debian = [];
for (const file of args.file) {
  const found = debianPackage(file);
  if (!debian.some((p) => p.name === found.name)) debian.push(found);
}
debian.sort((a, b) => a.name.localeCompare(b.name));

// DEP-5 paragraphs of a Debian copyright file: the Files paragraphs that describe what is built
// (not the packaging, tests or tools), each with its licence text.
function paragraphs(text) {
  return text
    .replace(/\r\n/g, "\n")
    .split(/\n\s*\n/)
    .map((block) => {
      const fields = {};
      let key = null;
      for (const line of block.split("\n")) {
        if (/^\s/.test(line) && key) fields[key] += `\n${line.trim() === "." ? "" : line.trim()}`;
        else {
          const at = line.indexOf(":");
          if (at < 0) continue;
          key = line.slice(0, at).trim();
          fields[key] = line.slice(at + 1).trim();
        }
      }
      return fields;
    })
    .filter((fields) => Object.keys(fields).length > 0);
}
const notBuilt = /^(debian|tests?|tools|docs?|examples|benchmarks?|packaging)\//;

// --- Output ------------------------------------------------------------------------------------
const notices = [
  "Third-party software in Tavlin desktop",
  "",
  "The page embedded in the executable contains these npm packages, listed with their",
  "licences as their packages carry them.",
];
const copyright = [readFileSync(args.base, "utf8").trim()];

for (const p of npm) {
  if (!p.license) throw new Error(`the npm package ${p.name} names no licence`);
  if (!p.licenseText) throw new Error(`the npm package ${p.name} carries no licence text`);
  licenses.add(p.license);
  notices.push("", rule, `${p.name} ${p.version} (${p.license})`);
  if (p.homepage) notices.push(p.homepage);
  notices.push("", p.licenseText.trim());
  if (p.noticeText) notices.push("", p.noticeText.trim());
  const holders = p.licenseText
    .split("\n")
    .filter((line) => /^\s*copyright\b/i.test(line) && /\d{4}|\(c\)|©/i.test(line))
    .map((line) => line.replace(/^\s*copyright\s*(\(c\)|©)?\s*/i, "").trim());
  copyright.push(
    [
      `Files: web/node_modules/${p.name}/*`,
      `Copyright: ${holders.length > 0 ? holders.join("\n ") : (p.author ?? `the ${p.name} authors`)}`,
      `License: ${p.license}`,
      indent(p.licenseText),
    ].join("\n"),
  );
}

notices.push(
  "",
  rule,
  "",
  "The executable contains code compiled from these Debian packages (headers and static",
  "libraries); their copyright files follow as Debian ships them.",
);
for (const p of debian) {
  notices.push("", rule, `${p.name} ${p.version}`, "", p.copyright.trim());
  const all = paragraphs(p.copyright);
  const standalone = Object.fromEntries(
    all.filter((f) => !f.Files && f.License?.includes("\n")).map((f) => [f.License.split("\n")[0], f.License]),
  );
  for (const f of all.filter((f) => f.Files)) {
    const patterns = f.Files.split(/\s+/).filter(Boolean);
    if (patterns.every((pattern) => notBuilt.test(pattern))) continue;
    const name = f.License.split("\n")[0];
    const text = f.License.includes("\n") ? f.License : standalone[name];
    if (!text) throw new Error(`${p.name}: no text for the licence ${name}`);
    for (const one of name.split(/\s+(?:and|or)\s+/i)) licenses.add(spdx[one] ?? one);
    copyright.push(
      [
        `Files: ${patterns.map((pattern) => `${p.name}/${pattern}`).join("\n ")}`,
        `Copyright: ${f.Copyright.split("\n").join("\n ")}`,
        `License: ${name}`,
        indent(text.split("\n").slice(1).join("\n")),
      ].join("\n"),
    );
  }
}

writeFileSync(args.notices, `${notices.join("\n")}\n`);
writeFileSync(args.copyright, `${copyright.join("\n\n")}\n`);
writeFileSync(args.license, [...licenses].join(" AND "));
