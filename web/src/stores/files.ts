import { StoreHandle } from "../native";

// Created at script start; neither touches the facility until first used.
export const settingsFile = new StoreHandle("settings.json");
export const presetsFile = new StoreHandle("presets.json");
