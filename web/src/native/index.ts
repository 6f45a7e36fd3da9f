export * from "./bridge";
export * from "./commands";
export * from "./events";
export * from "./facilities";
export * from "./store";
export type * from "./types";
export * from "./checks";
