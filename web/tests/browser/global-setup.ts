import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

// The browser tests run against the built page; build it when it is not there yet.
export default function setup(): void {
  const web = fileURLToPath(new URL("../..", import.meta.url));
  if (!existsSync(join(web, "dist", "index.html"))) {
    execFileSync(process.execPath, [join(web, "scripts", "build.mjs")], { cwd: web, stdio: "inherit" });
  }
}
