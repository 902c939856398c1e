import { Icon, type IconName } from "./Icon";
import { refusedWhile } from "./pageFocus";

export interface SegmentOption<T extends string | number> {
  value: T;
  label: string;
  icon?: IconName;
  description?: string;
}

interface Props<T extends string | number> {
  label: string;
  value: T;
  options: SegmentOption<T>[];
  onChange: (value: T) => void;
  disabled?: boolean;
  /** A choice is being saved: the options are announced as disabled and keep the focus. */
  busy?: boolean;
  class?: string;
}

export function SegmentedControl<T extends string | number>(props: Props<T>) {
  return (
    <div class={`segmented ${props.class ?? ""}`} role="radiogroup" aria-label={props.label}>
      {props.options.map((option) => {
        const checked = option.value === props.value;
        return (
          <button
            type="button"
            role="radio"
            key={String(option.value)}
            aria-checked={checked}
            aria-label={option.description}
            disabled={props.disabled}
            class={checked ? "segment checked" : "segment"}
            {...refusedWhile(Boolean(props.busy), () => {
              if (!checked) props.onChange(option.value);
            })}
          >
            {option.icon && <Icon name={option.icon} />}
            <span>{option.label}</span>
          </button>
        );
      })}
    </div>
  );
}
