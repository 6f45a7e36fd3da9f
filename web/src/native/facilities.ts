// Thin wrappers for the facility commands the page uses (namespace + command, lower camel case).
import { bridge, invoke } from "./bridge";
import type { UpdateRecord } from "./types";

export const appVersion = () => invoke<string>("plugin:app|version");

export const autostartIsEnabled = () => invoke<boolean>("plugin:autostart|is_enabled");
export const autostartEnable = () => invoke<null>("plugin:autostart|enable");
export const autostartDisable = () => invoke<null>("plugin:autostart|disable");

export const notificationIsPermissionGranted = () =>
  invoke<boolean | null>("plugin:notification|is_permission_granted");
export const notificationRequestPermission = () =>
  invoke<string>("plugin:notification|request_permission");

export const openerOpenUrl = (url: string) => invoke<null>("plugin:opener|open_url", { url });

export const processRestart = () => invoke<null>("plugin:process|restart");

export const logLog = (level: number, message: string, location: string | undefined) =>
  invoke<null>("plugin:log|log", { level, message, location });

export const updaterCheck = () => invoke<UpdateRecord | null>("plugin:updater|check");

/** `onEvent` is a bridge callback number; the progress messages it receives are discarded. */
export async function updaterDownloadAndInstall(rid: number): Promise<void> {
  const b = bridge();
  const onEvent = b.register(() => {});
  try {
    await invoke<null>("plugin:updater|download_and_install", { onEvent, rid });
  } finally {
    b.unregister(onEvent);
  }
}

type Permission = "default" | "granted" | "denied";

// The page's notification permission state: undetermined until the facility has said.
let permission: Permission = "default";

export async function isPermissionGranted(): Promise<boolean> {
  if (permission !== "default") return permission === "granted";
  const granted = (await notificationIsPermissionGranted()) === true;
  if (granted) permission = "granted";
  return granted;
}

export async function requestPermission(): Promise<string> {
  const answer = await notificationRequestPermission();
  if (answer === "granted" || answer === "denied") permission = answer;
  return answer;
}
