import { processRestart, updaterCheck, updaterDownloadAndInstall } from "../native";

/** Checks once and, when an update exists, installs it and restarts, asking nothing. */
export async function silentUpdate(): Promise<void> {
  try {
    const update = await updaterCheck();
    if (!update) return;
    await updaterDownloadAndInstall(update.rid);
    await processRestart();
  } catch {
    /* silent by design */
  }
}
