import type { JSX } from "preact";
import { mergeClassNames } from "../../lib/utils";

export function Input({ class: cls, className, ...rest }: JSX.IntrinsicElements["input"]) {
  return (
    <input
      {...rest}
      class={mergeClassNames(
        "h-9 w-full rounded-md border border-input bg-transparent px-3 text-sm text-foreground transition-colors placeholder:text-muted-foreground focus:border-ring",
        cls as string,
        className as string,
      )}
    />
  );
}
