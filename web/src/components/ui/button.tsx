import type { JSX } from "preact";
import { mergeClassNames } from "../../lib/utils";

const variants = {
  primary: "bg-primary text-primary-foreground hover:opacity-85",
  ghost: "border border-border bg-transparent text-foreground hover:bg-accent",
  link: "text-primary underline-offset-2 hover:underline",
};

const sizes = {
  default: "h-9 px-4",
  sm: "h-8 px-3 text-xs",
  icon: "size-8 p-0",
};

export type ButtonProps = JSX.IntrinsicElements["button"] & {
  variant?: keyof typeof variants;
  size?: keyof typeof sizes;
};

export function Button({ variant = "primary", size = "default", class: cls, className, ...rest }: ButtonProps) {
  return (
    <button
      {...rest}
      class={mergeClassNames(
        "inline-flex cursor-default select-none items-center justify-center gap-2 whitespace-nowrap rounded-full text-sm font-medium transition-colors [&_svg]:size-4 [&_svg]:shrink-0",
        variants[variant],
        sizes[size],
        cls as string,
        className as string,
      )}
    />
  );
}
