import { Fragment } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { Button } from "../components/ui/button";
import { Card } from "../components/ui/card";
import { Input } from "../components/ui/input";
import { Switch } from "../components/ui/switch";
import { accountDetail, refreshAccount, type AccountView } from "../lib/account";
import { announce } from "../lib/announce";
import { refocusTo } from "../lib/focus";
import { openUrl, TOKEN_PAGE_URL } from "../lib/links";
import { updateRefusal } from "../lib/update";
import {
  appVersion,
  autostartDisable,
  autostartEnable,
  autostartIsEnabled,
  failureText,
  isDeviceStart,
  isPermissionGranted,
  listen,
  login,
  logout,
  processRestart,
  requestPermission,
  updaterCheck,
  updaterDownloadAndInstall,
  validateAndStoreApiKey,
  type DeviceStart,
  type MeResponse,
} from "../native";
import { useSettingsStore } from "../stores/settings";
import { useTunnelStore } from "../stores/tunnel";

const ignore = () => {};

export function SettingsView() {
  const [account, setAccountState] = useState<MeResponse | null>(null);
  // Neither form is shown until the first answer says which one applies.
  const [accountKnown, setAccountKnown] = useState(false);
  const [keyText, setKeyText] = useState("");
  const [keyMessage, setKeyMessageState] = useState("");
  const [browserMessage, setBrowserMessageState] = useState("");
  const [launchAtLogin, setLaunchAtLogin] = useState(false);
  const [launchMessage, setLaunchMessage] = useState("");
  const [version, setVersion] = useState("");
  const [aboutMessage, setAboutMessageState] = useState(updateRefusal);
  const setSignedIn = useTunnelStore((s) => s.setSignedIn);
  // A second press while a key is validated or an update is checked starts nothing.
  const savingKey = useRef(false);
  const checkingUpdates = useRef(false);

  // Each message line is also read out; failures at once.
  const spoken =
    (set: (text: string) => void) =>
    (text: string, error = false) => {
      set(text);
      announce(text, error);
    };
  const setKeyMessage = spoken(setKeyMessageState);
  const setBrowserMessage = spoken(setBrowserMessageState);
  const setAboutMessage = spoken(setAboutMessageState);
  const setAccount = (me: MeResponse | null) => {
    setAccountState(me);
    setAccountKnown(true);
  };
  const view: AccountView = {
    setAccount,
    setKeyMessage: (text) => setKeyMessage(text, true),
    settled: () => setAccountKnown(true),
  };

  useEffect(() => {
    let shown = true;
    refreshAccount(view);
    appVersion().then(setVersion, () => setVersion("?"));
    autostartIsEnabled().then(
      (on) => setLaunchAtLogin(on === true),
      () => setLaunchAtLogin(false),
    );
    const loggedIn = listen("tavlin://logged-in", () => {
      if (!shown) return;
      setBrowserMessage("Signed in.");
      refreshAccount(view);
    });
    const prompt = listen<DeviceStart>(
      "tavlin://login-prompt",
      (start) => {
        if (shown && start.user_code) {
          setBrowserMessage(`Browser opened - enter code ${start.user_code} to authorize.`);
        }
      },
      isDeviceStart,
    );
    return () => {
      shown = false;
      loggedIn.then((unlisten) => unlisten(), ignore);
      prompt.then((unlisten) => unlisten(), ignore);
    };
  }, []);

  const saveKey = () => {
    if (savingKey.current) return;
    const key = keyText.trim();
    if (!key) {
      setKeyMessage("Enter an API key.", true);
      return;
    }
    savingKey.current = true;
    setKeyMessage("Validating…");
    validateAndStoreApiKey(key)
      .then(
        (me) => {
          setKeyText("");
          setAccount(me);
          setSignedIn(true);
        },
        (reason) => setKeyMessage(failureText(reason), true),
      )
      .finally(() => {
        savingKey.current = false;
      });
  };

  const signInWithBrowser = () => {
    setBrowserMessage("Opening browser…");
    login().catch((reason) => setBrowserMessage(failureText(reason), true));
  };

  const signOut = () => {
    logout().then(() => {
      setAccount(null);
      setSignedIn(false);
      setKeyMessage("");
      setBrowserMessage("");
    }, ignore);
  };

  const setLaunch = (on: boolean) => {
    (on ? autostartEnable() : autostartDisable()).then(
      () => {
        setLaunchAtLogin(on);
        setLaunchMessage("");
      },
      (reason) => {
        const text = `Autostart failed: ${failureText(reason)}`;
        setLaunchMessage(text);
        announce(text, true);
      },
    );
  };

  const checkForUpdates = async () => {
    if (checkingUpdates.current) return;
    checkingUpdates.current = true;
    setAboutMessage("Checking…");
    try {
      const update = await updaterCheck();
      if (!update) {
        setAboutMessage("You're on the latest version.");
        return;
      }
      setAboutMessage(`Downloading v${update.version}…`);
      await updaterDownloadAndInstall(update.rid);
      setAboutMessage("Installed - restarting…");
      await processRestart();
    } catch (reason) {
      setAboutMessage(`Update check unavailable: ${failureText(reason)}`, true);
    } finally {
      checkingUpdates.current = false;
    }
  };

  return (
    <div class="flex flex-col gap-3 p-3">
      <Card class="flex flex-col gap-2.5 p-[14px]">
        <h2 class="text-sm font-medium">Account</h2>
        {!accountKnown ? null : account ? (
          <Fragment key="signed-in">
            <div class="text-[0.8125rem] leading-tight">
              <div class="truncate font-medium">{account.name ?? account.email}</div>
              <div class="truncate font-mono text-[0.6875rem] text-muted-foreground">{accountDetail(account)}</div>
            </div>
            <Button
              variant="ghost"
              size="sm"
              class="self-start"
              data-focus-id="sign-out"
              data-refocus={refocusTo('[data-focus-id="api-key"]')}
              onClick={signOut}
            >
              Sign out
            </Button>
          </Fragment>
        ) : (
          <Fragment key="signed-out">
            <p class="text-[0.8125rem] text-muted-foreground">
              Paste an API key, or sign in with your browser.
            </p>
            <div class="flex gap-2">
              <Input
                type="password"
                class="min-w-0 font-mono text-xs"
                aria-label="API key"
                data-focus-id="api-key"
                placeholder="tvl_…"
                value={keyText}
                onInput={(e) => setKeyText(e.currentTarget.value)}
                onKeyDown={(e) => {
                  if (e.key !== "Enter" || e.isComposing) return;
                  e.preventDefault();
                  saveKey();
                }}
              />
              <Button data-refocus={refocusTo('[data-focus-id="sign-out"]')} onClick={saveKey}>
                Save
              </Button>
            </div>
            {keyMessage && <Message>{keyMessage}</Message>}
            <Button
              variant="link"
              class="h-auto min-h-9 self-start whitespace-normal text-left text-xs"
              onClick={() => openUrl(TOKEN_PAGE_URL)}
            >
              Generate a key in the dashboard ↗
            </Button>
            <Button variant="ghost" size="sm" class="w-full" onClick={signInWithBrowser}>
              Sign in with browser
            </Button>
            {browserMessage && <Message>{browserMessage}</Message>}
          </Fragment>
        )}
      </Card>
      <Preferences launchAtLogin={launchAtLogin} launchMessage={launchMessage} setLaunch={setLaunch} />
      <Card class="flex flex-wrap items-center justify-between gap-2 p-[14px]">
        <div class="min-w-0">
          <h2 class="text-sm font-medium">Tavlin v{version}</h2>
          {aboutMessage && <Message>{aboutMessage}</Message>}
        </div>
        <Button variant="ghost" size="sm" class="shrink-0" onClick={checkForUpdates}>
          Check for updates
        </Button>
      </Card>
    </div>
  );
}

function Message({ children }: { children: string }) {
  // Failure texts carry paths and addresses: long words break rather than widen the card.
  return <p class="font-mono text-[0.6875rem] text-muted-foreground wrap-anywhere">{children}</p>;
}

function Preferences(props: { launchAtLogin: boolean; launchMessage: string; setLaunch(on: boolean): void }) {
  const theme = useSettingsStore((s) => s.theme);
  const notifications = useSettingsStore((s) => s.notifications);
  const { setTheme, setNotifications } = useSettingsStore.getState();

  const changeNotifications = async (on: boolean) => {
    if (!on) {
      setNotifications(false);
      return;
    }
    try {
      if ((await isPermissionGranted()) || (await requestPermission()) === "granted") {
        setNotifications(true);
      }
    } catch {
      /* a failed permission call changes nothing */
    }
  };

  return (
    <Card class="flex flex-col gap-3 p-[14px]">
      <h2 class="text-sm font-medium">Preferences</h2>
      <SettingRow
        label="Dark mode"
        description="Match the menu-bar appearance."
        checked={theme === "dark"}
        onChange={(on) => setTheme(on ? "dark" : "light")}
      />
      <SettingRow
        label="Notifications"
        description="Tunnel ready, disconnect, and errors."
        checked={notifications}
        onChange={changeNotifications}
      />
      <SettingRow
        label="Launch at login"
        description="Start Tavlin in the menu bar on login."
        checked={props.launchAtLogin}
        onChange={props.setLaunch}
        message={props.launchMessage}
      />
    </Card>
  );
}

export function SettingRow(props: {
  label: string;
  description: string;
  checked: boolean;
  onChange(on: boolean): void;
  /** A failure of the last change, shown beside the switch. */
  message?: string;
}) {
  return (
    <div class="flex flex-wrap items-center justify-between gap-3">
      <div class="flex flex-1 flex-col">
        <span class="text-[0.8125rem]">{props.label}</span>
        <span class="text-[0.6875rem] text-muted-foreground">{props.description}</span>
        {props.message && (
          <span class="font-mono text-[0.6875rem] text-muted-foreground wrap-anywhere">{props.message}</span>
        )}
      </div>
      <Switch checked={props.checked} onChange={props.onChange} label={props.label} />
    </div>
  );
}
