import type { JSX } from "preact";
import { mergeClassNames } from "../../lib/utils";

export function Card({ class: cls, className, ...rest }: JSX.IntrinsicElements["div"]) {
  return (
    <div
      {...rest}
      class={mergeClassNames(
        "rounded-xl border border-border bg-card text-card-foreground",
        cls as string,
        className as string,
      )}
    />
  );
}
