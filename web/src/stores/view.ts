import { create } from "zustand";

export type View = "overview" | "settings";

export interface ViewStore {
  activeView: View;
  setActiveView(view: View): void;
}

// Not persisted: every page start shows the overview.
export const useViewStore = create<ViewStore>()((set) => ({
  activeView: "overview",
  setActiveView: (activeView) => set({ activeView }),
}));
