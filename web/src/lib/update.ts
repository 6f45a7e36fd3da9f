import { failureText, processRestart, updaterCheck, updaterDownloadAndInstall } from "../native";

// The check at start says nothing, but a newer version that this copy refuses to install (a
// package manager's copy, a user's file in its folder, a folder that cannot be written) is worth
// telling: the settings' update line shows why until a check of the user's own replaces it.
let refusal = "";

/** Why the update found at start was not installed; empty when nothing was refused. */
export function updateRefusal(): string {
  return refusal;
}

/** Checks once and, when an update exists, installs it and restarts, asking nothing. */
export async function silentUpdate(): Promise<void> {
  try {
    const update = await updaterCheck();
    if (!update) return;
    await updaterDownloadAndInstall(update.rid);
    await processRestart();
  } catch (reason) {
    const text = failureText(reason);
    // Offline and the like stay silent; only a refusal of this copy names itself so.
    if (text.includes("cannot update itself")) refusal = `Update not installed: ${text}`;
  }
}
