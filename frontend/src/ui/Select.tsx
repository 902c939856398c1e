import { useEffect, useId, useRef, useState } from "preact/hooks";
import { isTabKey } from "./focus";
import { Icon } from "./Icon";

export interface SelectOption<T extends string> {
  value: T;
  label: string;
}

interface Props<T extends string> {
  label: string;
  value: T;
  options: SelectOption<T>[];
  onChange: (value: T) => void;
  disabled?: boolean;
  class?: string;
}

/** The click that a key choice produces on the button must not reopen the list. */
const KEY_CHOICE_GUARD_MS = 400;

export function Select<T extends string>(props: Props<T>) {
  const { options } = props;
  const found = options.findIndex((option) => option.value === props.value);
  const selected = found < 0 ? 0 : found;
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(selected);
  const container = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const keyChoiceAt = useRef(-Infinity);
  const listId = useId();

  const show = () => {
    setHighlight(selected);
    setOpen(true);
  };
  const choose = (index: number) => {
    setOpen(false);
    const option = options[index];
    if (option && option.value !== props.value) props.onChange(option.value);
  };

  useEffect(() => {
    if (props.disabled) setOpen(false);
  }, [props.disabled]);

  useEffect(() => {
    if (!open) return;
    const closeOutside = (event: PointerEvent) => {
      if (!container.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", closeOutside, true);
    return () => document.removeEventListener("pointerdown", closeOutside, true);
  }, [open]);

  const onKeyDown = (event: KeyboardEvent) => {
    if (!open) {
      if (event.altKey && event.key === "ArrowDown") {
        event.preventDefault();
        show();
      }
      return;
    }
    const last = options.length - 1;
    const moves: Record<string, () => void> = {
      ArrowDown: () => setHighlight((index) => Math.min(index + 1, last)),
      ArrowUp: () => setHighlight((index) => Math.max(index - 1, 0)),
      Home: () => setHighlight(0),
      End: () => setHighlight(last),
      Enter: () => {
        keyChoiceAt.current = performance.now();
        choose(highlight);
      },
      " ": () => {
        keyChoiceAt.current = performance.now();
        choose(highlight);
      },
      Escape: () => setOpen(false),
    };
    if (isTabKey(event)) {
      setOpen(false);
      return;
    }
    const move = moves[event.key];
    if (move) {
      event.preventDefault();
      move();
    }
  };

  const optionId = (index: number) => `${listId}-option-${index}`;
  return (
    <div
      ref={container}
      class={`select ${open ? "open" : ""} ${props.class ?? ""}`}
      data-keyboard-owner={open ? "" : undefined}
    >
      <button
        ref={button}
        type="button"
        role="combobox"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={listId}
        aria-label={props.label}
        aria-activedescendant={open ? optionId(highlight) : undefined}
        disabled={props.disabled}
        class="select-button"
        onClick={() => {
          if (performance.now() - keyChoiceAt.current < KEY_CHOICE_GUARD_MS) return;
          if (open) setOpen(false);
          else show();
        }}
        onKeyDown={onKeyDown}
      >
        <span>{options[selected]?.label}</span>
        <Icon name="chevron" class="select-chevron" />
      </button>
      {open && (
        <ul id={listId} role="listbox" aria-label={props.label} class="select-list">
          {options.map((option, index) => (
            <li
              id={optionId(index)}
              key={option.value}
              role="option"
              aria-selected={index === selected}
              class={index === highlight ? "select-option highlighted" : "select-option"}
              onPointerEnter={() => setHighlight(index)}
              onPointerDown={(event) => event.preventDefault()}
              onClick={() => {
                choose(index);
                button.current?.focus();
              }}
            >
              <span>{option.label}</span>
              {index === selected && <Icon name="check" />}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
