import type { JSX } from "preact";
import { mergeClassNames } from "../../lib/utils";

export function Select({ class: cls, className, ...rest }: JSX.IntrinsicElements["select"]) {
  return (
    <select
      {...rest}
      class={mergeClassNames(
        "h-9 w-full rounded-md border border-input bg-transparent px-2 text-sm text-foreground focus:border-ring",
        cls as string,
        className as string,
      )}
    />
  );
}
