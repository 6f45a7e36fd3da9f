import { useEffect, useState } from "preact/hooks";
import { Button } from "../components/ui/button";
import { Card } from "../components/ui/card";
import { Input } from "../components/ui/input";
import { Switch } from "../components/ui/switch";
import { accountDetail, refreshAccount, type AccountView } from "../lib/account";
import { openUrl, TOKEN_PAGE_URL } from "../lib/links";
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
  const [account, setAccount] = useState<MeResponse | null>(null);
  const [keyText, setKeyText] = useState("");
  const [keyMessage, setKeyMessage] = useState("");
  const [browserMessage, setBrowserMessage] = useState("");
  const [launchAtLogin, setLaunchAtLogin] = useState(false);
  const [version, setVersion] = useState("");
  const [aboutMessage, setAboutMessage] = useState("");
  const setSignedIn = useTunnelStore((s) => s.setSignedIn);
  const view: AccountView = { setAccount, setKeyMessage };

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
    const key = keyText.trim();
    if (!key) {
      setKeyMessage("Enter an API key.");
      return;
    }
    setKeyMessage("Validating…");
    validateAndStoreApiKey(key).then(
      (me) => {
        setKeyText("");
        setAccount(me);
        setSignedIn(true);
      },
      (reason) => setKeyMessage(failureText(reason)),
    );
  };

  const signInWithBrowser = () => {
    setBrowserMessage("Opening browser…");
    login().catch((reason) => setBrowserMessage(failureText(reason)));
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
      () => setLaunchAtLogin(on),
      (reason) => setAboutMessage(`Autostart failed: ${failureText(reason)}`),
    );
  };

  const checkForUpdates = async () => {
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
      setAboutMessage(`Update check unavailable: ${failureText(reason)}`);
    }
  };

  return (
    <div class="flex flex-col gap-3 p-3">
      <Card class="flex flex-col gap-2.5 p-[14px]">
        <h2 class="text-sm font-medium">Account</h2>
        {account ? (
          <>
            <div class="text-[13px] leading-tight">
              <div class="truncate font-medium">{account.name ?? account.email}</div>
              <div class="truncate font-mono text-[11px] text-muted-foreground">{accountDetail(account)}</div>
            </div>
            <Button variant="ghost" size="sm" class="self-start" onClick={signOut}>
              Sign out
            </Button>
          </>
        ) : (
          <>
            <p class="text-[13px] text-muted-foreground">
              Paste an API key, or sign in with your browser.
            </p>
            <div class="flex gap-2">
              <Input
                type="password"
                class="font-mono text-xs"
                placeholder="tvl_…"
                value={keyText}
                onInput={(e) => setKeyText(e.currentTarget.value)}
              />
              <Button onClick={saveKey}>Save</Button>
            </div>
            {keyMessage && <Message>{keyMessage}</Message>}
            <Button variant="link" class="self-start text-xs" onClick={() => openUrl(TOKEN_PAGE_URL)}>
              Generate a key in the dashboard ↗
            </Button>
            <Button variant="ghost" size="sm" class="w-full" onClick={signInWithBrowser}>
              Sign in with browser
            </Button>
            {browserMessage && <Message>{browserMessage}</Message>}
          </>
        )}
      </Card>
      <Preferences launchAtLogin={launchAtLogin} setLaunch={setLaunch} />
      <Card class="flex items-center justify-between gap-2 p-[14px]">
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
  return <p class="font-mono text-[11px] text-muted-foreground wrap-anywhere">{children}</p>;
}

function Preferences(props: { launchAtLogin: boolean; setLaunch(on: boolean): void }) {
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
      />
    </Card>
  );
}

export function SettingRow(props: {
  label: string;
  description: string;
  checked: boolean;
  onChange(on: boolean): void;
}) {
  return (
    <div class="flex items-center justify-between gap-3">
      <div class="flex flex-col">
        <span class="text-[13px]">{props.label}</span>
        <span class="text-[11px] text-muted-foreground">{props.description}</span>
      </div>
      <Switch checked={props.checked} onChange={props.onChange} label={props.label} />
    </div>
  );
}
