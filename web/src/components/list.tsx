import type { ComponentChildren } from "preact";
import { mergeClassNames } from "../lib/utils";

export function Section({ title, children }: { title: string; children: ComponentChildren }) {
  return (
    <section class="flex flex-col gap-1.5">
      <h2 class="text-[10px] uppercase tracking-wide text-muted-foreground">{title}</h2>
      <div class="flex flex-col gap-1.5">{children}</div>
    </section>
  );
}

export function ListRow(props: { name: string; detail: string; children: ComponentChildren }) {
  return (
    <div class="flex items-center gap-2 rounded-lg border px-2.5 py-2">
      <div class="min-w-0 flex-1">
        <div class="truncate text-[13px] font-medium">{props.name}</div>
        <div class="truncate font-mono text-[11px] text-muted-foreground">{props.detail}</div>
      </div>
      {props.children}
    </div>
  );
}

export function RowIconButton(props: {
  title: string;
  disabled?: boolean;
  onClick(): void;
  children: ComponentChildren;
}) {
  return (
    <button
      type="button"
      title={props.title}
      disabled={props.disabled}
      onClick={props.onClick}
      class={mergeClassNames(
        "cursor-default rounded-sm p-1 text-muted-foreground transition-colors hover:text-foreground",
        "disabled:pointer-events-none disabled:opacity-40",
      )}
    >
      {props.children}
    </button>
  );
}

export function EmptyNote({ children }: { children: ComponentChildren }) {
  return <p class="font-mono text-[11px] text-muted-foreground">{children}</p>;
}

export function Field({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <label class="flex flex-col gap-1">
      <span class="text-[10px] uppercase tracking-wide text-muted-foreground">{label}</span>
      {children}
    </label>
  );
}
