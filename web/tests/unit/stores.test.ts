import { describe, expect, it, vi } from "vitest";
import { StoreHandle } from "../../src/native";
import { useSettingsStore } from "../../src/stores/settings";
import { useTunnelStore, type PresetRecord } from "../../src/stores/tunnel";

const stub = () => window.__nativeStub;
const uuidV4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const web: PresetRecord = { name: "http:3000", protocol: "http", port: 3000, subdomain: null, domain: null };
const api: PresetRecord = { name: "api", protocol: "http", port: 8080, subdomain: "api", domain: null };
const ssh: PresetRecord = { name: "tcp:22", protocol: "tcp", port: 22, subdomain: null, domain: null };

describe("presets", () => {
  it.each([
    ["absent key", {}, []],
    ["null", { presets: null }, []],
    ["stored list", { presets: [{ ...api, id: "1" }] }, [{ ...api, id: "1" }]],
    ["a text", { presets: "x" }, []],
    ["an object", { presets: { ...api, id: "1" } }, []],
    ["a number", { presets: 3 }, []],
    ["[null]", { presets: [null] }, []],
    [
      "entries that are not presets",
      {
        presets: [
          null, 7, "api", [],
          { ...api, id: "1" },
          { ...api },
          { ...api, id: "2", port: "8080" },
          { ...api, id: "3", protocol: "udp" },
          { ...api, id: "4", subdomain: 5 },
          { ...ssh, id: "5" },
        ],
      },
      [{ ...api, id: "1" }, { ...ssh, id: "5" }],
    ],
  ])("loadPresets with %s", async (_, file, expected) => {
    stub().files["presets.json"] = file;
    await useTunnelStore.getState().loadPresets();
    expect(useTunnelStore.getState().presets).toEqual(expected);
    // Reading alone never rewrites the file.
    expect(stub().callsOf("plugin:store|set")).toEqual([]);
  });

  it("a failed load keeps the list and logs why, leaving the status line alone", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    stub().fail("plugin:store|get", "broken file");
    useTunnelStore.setState({ presets: [{ ...api, id: "1" }] });
    await useTunnelStore.getState().loadPresets();
    const s = useTunnelStore.getState();
    expect(s.presets).toEqual([{ ...api, id: "1" }]);
    expect([s.status, s.statusError]).toEqual(["Idle", false]);
    expect(logged).toHaveBeenCalledWith("Presets could not be read:", "broken file");
    logged.mockRestore();
  });

  it("add, update and remove change the list in place and save the whole list", async () => {
    const s = () => useTunnelStore.getState();
    await s().addPreset(web);
    await s().addPreset(api);
    await s().addPreset(ssh);
    const [a, b, c] = s().presets;
    for (const p of [a, b, c]) {
      expect(p.id).toMatch(uuidV4);
      expect(Object.keys(p)).toEqual(["name", "protocol", "port", "subdomain", "domain", "id"]);
    }
    expect(new Set([a.id, b.id, c.id]).size).toBe(3);

    const edited: PresetRecord = { ...api, name: "shop.example.com", subdomain: null, domain: "shop.example.com" };
    await s().updatePreset(b.id, edited);
    expect(s().presets).toEqual([a, { ...edited, id: b.id }, c]);

    await s().removePreset(a.id);
    expect(s().presets).toEqual([{ ...edited, id: b.id }, c]);
    expect(stub().saved["presets.json"]).toEqual({ presets: s().presets });

    await s().removePreset("no-such-id");
    expect(s().presets).toHaveLength(2);
  });

  it.each([
    ["add", "plugin:store|save", "disk full", [web, api, ssh]],
    ["add", "plugin:store|set", "store closed", [web, api, ssh]],
    ["update", "plugin:store|save", "disk full", [web, ssh]],
    ["remove", "plugin:store|save", "read-only file system", [web]],
  ] as const)("a failed %s (%s) keeps the in-memory change, logs and shows the failure", async (op, cmd, text, expected) => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    useTunnelStore.setState({ presets: [{ ...web, id: "1" }, { ...api, id: "2" }] });
    stub().fail(cmd, text);
    const s = () => useTunnelStore.getState();
    if (op === "add") await s().addPreset(ssh);
    if (op === "update") await s().updatePreset("2", ssh);
    if (op === "remove") await s().removePreset("2");
    expect(s().presets.map(({ id: _, ...record }) => record)).toEqual(expected);
    expect([s().status, s().statusError]).toEqual([`Error: ${text}`, true]);
    expect(logged).toHaveBeenCalledWith("Presets could not be saved:", text);
    logged.mockRestore();
  });
});

describe("settings", () => {
  it.each([
    ["empty file", {}, "light", true, false],
    ["nulls", { theme: null, notifications: null }, "light", true, false],
    ["dark theme", { theme: "dark", notifications: false }, "dark", false, true],
    ["unknown theme", { theme: "blue" }, "light", true, false],
  ])("hydrate from %s", async (_, file, theme, notifications, darkClass) => {
    document.documentElement.classList.add("dark");
    stub().files["settings.json"] = file;
    await useSettingsStore.getState().hydrate();
    const s = useSettingsStore.getState();
    expect([s.theme, s.notifications]).toEqual([theme, notifications]);
    expect(document.documentElement.classList.contains("dark")).toBe(darkClass);
  });

  it("a failed read leaves the initial values", async () => {
    stub().fail("plugin:store|get", "unreadable");
    await useSettingsStore.getState().hydrate();
    const s = useSettingsStore.getState();
    expect([s.theme, s.notifications]).toEqual(["light", true]);
  });

  it("setTheme and setNotifications apply, write and save, keeping the tray's keys", async () => {
    stub().files["settings.json"] = { logLevel: "debug" };
    await useSettingsStore.getState().setTheme("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    await useSettingsStore.getState().setNotifications(false);
    expect(stub().saved["settings.json"]).toEqual({ logLevel: "debug", theme: "dark", notifications: false });
    await useSettingsStore.getState().setTheme("light");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
  });
});

describe("StoreHandle", () => {
  it("does nothing until used, then loads once with the path alone", async () => {
    const handle = new StoreHandle("settings.json");
    expect(stub().calls).toEqual([]);
    stub().files["settings.json"] = { theme: "dark" };
    const [theme, missing] = await Promise.all([handle.get("theme"), handle.get("missing"), handle.set("k", 1)]);
    await handle.save();
    expect([theme, missing]).toEqual(["dark", undefined]);
    expect(stub().callsOf("plugin:store|load")).toEqual([{ path: "settings.json" }]);
    const rid = stub().callsOf("plugin:store|get")[0].rid;
    expect(stub().callsOf("plugin:store|save")).toEqual([{ rid }]);
    expect(stub().callsOf("plugin:store|set")).toEqual([{ rid, key: "k", value: 1 }]);
  });

  it("a failed load fails every operation on the handle", async () => {
    stub().fail("plugin:store|load", "no data directory");
    const handle = new StoreHandle("presets.json");
    await expect(handle.get("presets")).rejects.toBe("no data directory");
    await expect(handle.save()).rejects.toBe("no data directory");
    expect(stub().callsOf("plugin:store|load")).toHaveLength(1);
  });
});
