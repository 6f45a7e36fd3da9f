import { ChevronDown } from "lucide-preact";
import type { JSX } from "preact";
import { mergeClassNames } from "../../lib/utils";

/** Drawn flat like `Input`, with its own arrow: the native control is a raised button in WebKitGTK. */
export function Select({ class: cls, className, ...rest }: JSX.IntrinsicElements["select"]) {
  return (
    <div class="relative w-full">
      <select
        {...rest}
        class={mergeClassNames(
          "h-9 w-full appearance-none rounded-md border border-input bg-transparent pr-7 pl-2 text-sm text-foreground focus:border-ring",
          cls as string,
          className as string,
        )}
      />
      <ChevronDown
        size={16}
        aria-hidden="true"
        class="pointer-events-none absolute top-1/2 right-2 -translate-y-1/2 text-muted-foreground"
      />
    </div>
  );
}
