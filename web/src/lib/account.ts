import { authStatus, currentAccount, failureText, type MeResponse } from "../native";
import { useTunnelStore } from "../stores/tunnel";

export interface AccountView {
  setAccount(account: MeResponse | null): void;
  setKeyMessage(text: string): void;
  /** The answer is in, whatever it was (a failed `auth_status` included). */
  settled(): void;
}

/** Loads the signed-in account into the settings view; a failed `auth_status` changes nothing. */
export async function refreshAccount(view: AccountView): Promise<void> {
  const { setSignedIn } = useTunnelStore.getState();
  let signedIn: boolean;
  try {
    signedIn = await authStatus();
  } catch {
    view.settled();
    return;
  }
  if (!signedIn) {
    view.setAccount(null);
    setSignedIn(false);
    return;
  }
  try {
    view.setAccount(await currentAccount());
    setSignedIn(true);
  } catch (reason) {
    view.setAccount(null);
    setSignedIn(false);
    view.setKeyMessage(failureText(reason));
  }
}

export function accountDetail(account: MeResponse): string {
  const team = account.current_team;
  if (!team) return account.email;
  return `${account.email} · ${team.name}${team.plan ? ` (${team.plan})` : ""}`;
}
