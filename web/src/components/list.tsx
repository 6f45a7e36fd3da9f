import type { ComponentChildren, JSX } from "preact";
import { mergeClassNames } from "../lib/utils";

export function Section({ title, children }: { title: string; children: ComponentChildren }) {
  return (
    <section class="flex flex-col gap-1.5">
      <h2 class="text-[0.625rem] uppercase tracking-wide text-muted-foreground">{title}</h2>
      <div class="flex flex-col gap-1.5">{children}</div>
    </section>
  );
}

export function ListRow(props: {
  name: string;
  detail: string;
  children: ComponentChildren;
  rowRef?: (row: HTMLDivElement | null) => void;
}) {
  return (
    <div ref={props.rowRef} class="flex flex-wrap items-center gap-2 rounded-lg border px-2.5 py-2">
      <div class="min-w-0 flex-1 basis-24">
        <div class="truncate text-[0.8125rem] font-medium">{props.name}</div>
        <div class="truncate font-mono text-[0.6875rem] text-muted-foreground">{props.detail}</div>
      </div>
      <div class="flex shrink-0 items-center gap-2">{props.children}</div>
    </div>
  );
}

/**
 * A row's small icon button. `title` is its tooltip, `label` its name for assistive technology
 * (what and which). A disabled one stays focusable, so its title still explains why.
 */
export function RowIconButton(
  props: Omit<JSX.IntrinsicElements["button"], "onClick" | "disabled"> & {
    title: string;
    label: string;
    disabled?: boolean;
    onClick(e: MouseEvent): void;
  },
) {
  const { title, label, disabled, onClick, children, ...rest } = props;
  return (
    <button
      {...rest}
      type="button"
      title={title}
      aria-label={label}
      aria-disabled={disabled ? "true" : undefined}
      onClick={(e) => {
        if (!disabled) onClick(e);
      }}
      class={mergeClassNames(
        "cursor-default rounded-sm p-1 text-muted-foreground transition-colors hover:text-foreground",
        "aria-disabled:opacity-40 aria-disabled:hover:text-muted-foreground",
      )}
    >
      {children}
    </button>
  );
}

export function EmptyNote({ children }: { children: ComponentChildren }) {
  return <p class="font-mono text-[0.6875rem] text-muted-foreground">{children}</p>;
}

export function Field({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <label class="flex min-w-0 flex-col gap-1">
      <span class="text-[0.625rem] uppercase tracking-wide text-muted-foreground">{label}</span>
      {children}
    </label>
  );
}
