import { mergeClassNames } from "../../lib/utils";

export interface SwitchProps {
  checked: boolean;
  onChange(on: boolean): void;
  label?: string;
}

/** Keeps no state: a click asks for the opposite of `checked`. */
export function Switch({ checked, onChange, label }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      onClick={() => onChange(!checked)}
      class={mergeClassNames(
        "relative inline-flex h-6 w-[42px] shrink-0 cursor-default rounded-full transition-colors",
        checked ? "bg-success" : "bg-border",
      )}
    >
      <span
        class={mergeClassNames(
          "absolute top-[3px] size-[18px] rounded-full bg-white shadow-sm transition-[left]",
          checked ? "left-[21px]" : "left-[3px]",
        )}
      />
    </button>
  );
}
