// Thin wrappers for the facility commands the page uses (namespace + command, lower camel case).
import { bridge, invoke } from "./bridge";
import { isBool, isText, isUpdateOrNone } from "./checks";

export const appVersion = () => invoke("plugin:app|version", {}, isText);

export const autostartIsEnabled = () => invoke("plugin:autostart|is_enabled", {}, isBool);
export const autostartEnable = () => invoke<null>("plugin:autostart|enable");
export const autostartDisable = () => invoke<null>("plugin:autostart|disable");

export const notificationIsPermissionGranted = () =>
  invoke<boolean | null>("plugin:notification|is_permission_granted");
export const notificationRequestPermission = () =>
  invoke("plugin:notification|request_permission", {}, isText);

export const openerOpenUrl = (url: string) => invoke<null>("plugin:opener|open_url", { url });

export const processRestart = () => invoke<null>("plugin:process|restart");

export const logLog = (level: number, message: string, location: string | undefined) =>
  invoke<null>("plugin:log|log", { level, message, location });

export const updaterCheck = () => invoke("plugin:updater|check", {}, isUpdateOrNone);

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
