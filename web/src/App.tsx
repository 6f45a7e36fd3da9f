import { House, Settings } from "lucide-preact";
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { Guard } from "./components/Guard";
import { Mark } from "./components/Mark";
import { setAnnouncers } from "./lib/announce";
import { keepFocus } from "./lib/focus";
import { startFrame } from "./lib/frame";
import { panelLimit, requestPanelHeights, screenAvailableHeight } from "./lib/panelHeight";
import { mergeClassNames } from "./lib/utils";
import { useViewStore, type View } from "./stores/view";
import { OverviewView } from "./views/OverviewView";
import { SettingsView } from "./views/SettingsView";

export function App() {
  const activeView = useViewStore((s) => s.activeView);
  const limit = panelLimit(screenAvailableHeight());
  const root = useRef<HTMLDivElement>(null);
  const main = useRef<HTMLElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const polite = useRef<HTMLDivElement>(null);
  const assertive = useRef<HTMLDivElement>(null);

  useEffect(() => requestPanelHeights(root.current!, main.current!, content.current!, limit), [limit]);
  useEffect(() => keepFocus(main.current!), []);
  useEffect(() => {
    setAnnouncers(polite.current!, assertive.current!);
    startFrame();
  }, []);

  return (
    // The frame never outgrows the window, so only the main area scrolls and the header stays.
    <div ref={root} class="tray-panel flex max-h-screen flex-col items-center p-2">
      <div class="tray-arrow" />
      <div class="flex min-h-0 w-full flex-col overflow-hidden rounded-xl border border-border bg-popover shadow-2xl">
        <header class="flex shrink-0 items-center justify-between border-b px-3 py-2">
          <div class="flex items-center gap-2">
            <Mark />
            <h1 class="text-[0.9375rem] font-medium tracking-tight">tavlin</h1>
          </div>
          <nav class="flex gap-1">
            <NavButton view="overview" label="Overview">
              <House size={16} />
            </NavButton>
            <NavButton view="settings" label="Settings">
              <Settings size={16} />
            </NavButton>
          </nav>
        </header>
        <main ref={main} class="scrollbar-none relative min-h-0 overflow-x-hidden overflow-y-auto" style={{ maxHeight: `${limit - 70}px` }}>
          <div ref={content}>
            {activeView === "overview" ? (
              <Guard key="overview" name="The overview">
                <OverviewView />
              </Guard>
            ) : (
              <Guard key="settings" name="The settings">
                <SettingsView />
              </Guard>
            )}
          </div>
          <div ref={polite} aria-live="polite" class="sr-only top-0 left-0 m-0" />
          <div ref={assertive} aria-live="assertive" class="sr-only top-0 left-0 m-0" />
        </main>
      </div>
    </div>
  );
}

function NavButton(props: { view: View; label: string; children: ComponentChildren }) {
  const selected = useViewStore((s) => s.activeView === props.view);
  const setActiveView = useViewStore((s) => s.setActiveView);
  return (
    <button
      type="button"
      aria-label={props.label}
      aria-pressed={selected}
      onClick={() => setActiveView(props.view)}
      class={mergeClassNames(
        "cursor-default rounded-md p-1.5 transition-colors",
        selected ? "bg-accent text-foreground" : "text-muted-foreground hover:text-foreground",
      )}
    >
      {props.children}
    </button>
  );
}
