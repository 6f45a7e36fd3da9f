import { logLog } from "../native";

/** One console argument as log text. */
export function formatLogArg(value: unknown): string {
  if (value === null) return "null";
  if (value === undefined) return "undefined";
  if (typeof value === "string") return value;
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    /* cyclic, BigInt, ... */
  }
  return String(value);
}

// V8: "    at name (url:1:2)" or "    at url:1:2"; WebKit: "name@url:1:2" or "@url:1:2".
const v8Frame = /^\s*at (?:(.+?) \()?(.+):(\d+):(\d+)\)?$/;
const webkitFrame = /^(.*?)@(.+):(\d+):(\d+)$/;

/**
 * "function@script:line:column" of the nearest named function in `stack` after the first
 * `skip` frames (the logging code's own), or undefined when there is none.
 */
export function callerLocation(stack: string | undefined, skip: number): string | undefined {
  if (!stack) return undefined;
  const frames = stack
    .split("\n")
    .map((line) => line.match(v8Frame) ?? line.match(webkitFrame))
    .filter((m): m is RegExpMatchArray => m !== null);
  for (const [, name, file, line, column] of frames.slice(skip)) {
    if (name && name !== "<anonymous>") return `${name}@${file}:${line}:${column}`;
  }
  return undefined;
}

const levels = { warn: 4, error: 5 } as const;

/** Replaces console.error and console.warn with versions that also write to the native log. */
export function installConsoleForwarding(): void {
  for (const kind of ["error", "warn"] as const) {
    const replaced = console[kind].bind(console);
    console[kind] = function (...args: unknown[]) {
      // Frame 0 is this function; the caller comes after it.
      const location = callerLocation(new Error().stack, 1);
      replaced(...args);
      const message = args.map(formatLogArg).join(" ");
      try {
        logLog(levels[kind], message, location).catch(() => {});
      } catch {
        /* no bridge: nothing to forward to */
      }
    };
  }
}
