import { readFileSync } from "node:fs";
import { beforeEach } from "vitest";
import { useSettingsStore } from "../../src/stores/settings";
import { useTunnelStore } from "../../src/stores/tunnel";
import { useViewStore } from "../../src/stores/view";

// The real bridge script over the scripted native stand-in, as in the browser tests.
for (const file of ["../support/native-stub.js", "../../bridge/tavlin-bridge.js"]) {
  new Function(readFileSync(new URL(file, import.meta.url), "utf8"))();
}

beforeEach(() => {
  window.__nativeStub.reset();
  useTunnelStore.setState(useTunnelStore.getInitialState(), true);
  useSettingsStore.setState(useSettingsStore.getInitialState(), true);
  useViewStore.setState(useViewStore.getInitialState(), true);
  document.documentElement.classList.remove("dark");
});

/** Lets every pending promise chain of the stand-in settle. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
}
