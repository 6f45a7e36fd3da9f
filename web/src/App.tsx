import { House, Settings } from "lucide-preact";
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { Mark } from "./components/Mark";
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

  useEffect(() => requestPanelHeights(root.current!, limit), [limit]);
  useEffect(startFrame, []);

  return (
    <div ref={root} class="tray-panel flex flex-col items-center p-2">
      <div class="tray-arrow" />
      <div class="flex w-full flex-col overflow-hidden rounded-xl border border-border bg-popover shadow-2xl">
        <header class="flex items-center justify-between border-b px-3 py-2">
          <div class="flex items-center gap-2">
            <Mark />
            <span class="text-[15px] font-medium tracking-tight">tavlin</span>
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
        <main class="scrollbar-none overflow-x-hidden overflow-y-auto" style={{ maxHeight: `${limit - 70}px` }}>
          {activeView === "overview" ? <OverviewView /> : <SettingsView />}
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
