import { create } from "zustand";
import { settingsFile } from "./files";

export type Theme = "light" | "dark";

export interface SettingsStore {
  theme: Theme;
  notifications: boolean;
  hydrate(): Promise<void>;
  setTheme(theme: Theme): Promise<void>;
  setNotifications(on: boolean): Promise<void>;
}

export function applyTheme(theme: string): void {
  document.documentElement.classList.toggle("dark", theme === "dark");
}

async function write(key: string, value: unknown): Promise<void> {
  try {
    await settingsFile.set(key, value);
    await settingsFile.save();
  } catch {
    /* the in-memory value stays; not reported */
  }
}

export const useSettingsStore = create<SettingsStore>()((set) => ({
  theme: "light",
  notifications: true,
  async hydrate() {
    let theme: Theme;
    let notifications: boolean;
    try {
      theme = (await settingsFile.get<string | null>("theme")) === "dark" ? "dark" : "light";
      notifications = (await settingsFile.get<boolean | null>("notifications")) ?? true;
    } catch {
      return;
    }
    applyTheme(theme);
    set({ theme, notifications });
  },
  async setTheme(theme) {
    applyTheme(theme);
    set({ theme });
    await write("theme", theme);
  },
  async setNotifications(notifications) {
    set({ notifications });
    await write("notifications", notifications);
  },
}));
