import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";
import { Icon, type IconName } from "./Icon";
import { prefersReducedMotion } from "./motion";
import { pillDuration, pillFrames, type TabBox } from "./pill";

export interface TabItem<T extends string> {
  id: T;
  label: string;
  icon: IconName;
  count?: number;
}

interface Props<T extends string> {
  label: string;
  items: TabItem<T>[];
  current: T;
  onChange: (id: T) => void;
  idPrefix: string;
  panelId: string;
  class?: string;
}

const px = (value: number) => `${value}px`;

export function TabStrip<T extends string>(props: Props<T>) {
  const strip = useRef<HTMLDivElement>(null);
  const pill = useRef<HTMLSpanElement>(null);
  const leadDrop = useRef<HTMLSpanElement>(null);
  const trailDrop = useRef<HTMLSpanElement>(null);
  const shownAt = useRef<TabBox | null>(null);
  const running = useRef<Animation[]>([]);

  const selectedBox = (): { box: TabBox; height: number; top: number } | null => {
    const tab = strip.current?.querySelector<HTMLElement>(`[aria-selected="true"]`);
    return tab ? { box: { left: tab.offsetLeft, width: tab.offsetWidth }, height: tab.offsetHeight, top: tab.offsetTop } : null;
  };

  const stopAnimation = () => {
    for (const animation of running.current.splice(0)) animation.cancel();
  };

  /** Puts the pill's resting style on the target; a running travel animation plays over it until it ends. */
  const rest = (target: { box: TabBox; height: number; top: number }) => {
    Object.assign(pill.current!.style, {
      left: px(target.box.left), width: px(target.box.width), top: px(target.top), height: px(target.height),
    });
    shownAt.current = target.box;
  };

  const place = () => {
    const target = selectedBox();
    if (!target || !pill.current) return;
    stopAnimation();
    rest(target);
  };

  const travel = (from: TabBox, target: { box: TabBox; height: number; top: number }) => {
    const element = strip.current!;
    const frames = pillFrames(from, target.box, target.height, 2, element.clientWidth - 2);
    const duration = pillDuration(from, target.box);
    const centreTop = (height: number) => px(target.top + (target.height - height) / 2);
    stopAnimation();
    running.current = [
      pill.current!.animate(
        frames.map((f) => ({ left: px(f.left), width: px(f.width), height: px(f.height), top: centreTop(f.height) })),
        { duration },
      ),
      ...([
        [leadDrop.current!, (f: (typeof frames)[number]) => f.leadDrop],
        [trailDrop.current!, (f: (typeof frames)[number]) => f.trailDrop],
      ] as const).map(([drop, pick]) =>
        drop.animate(
          frames.map((f) => {
            const { center, size } = pick(f);
            return { left: px(center - size / 2), width: px(size), height: px(size), top: centreTop(size), opacity: 1 };
          }),
          { duration },
        ),
      ),
    ];
  };

  useLayoutEffect(() => {
    const target = selectedBox();
    const from = shownAt.current;
    if (!target) return;
    if (from && from.left !== target.box.left && !prefersReducedMotion()) {
      travel(from, target);
      rest(target);
    } else {
      place();
    }
  }, [props.current]);

  /**
   * The tabs pattern: one Tab stop (the selected tab), the arrows move the focus along the list and Home
   * and End to its ends, and Enter or Space (the button's own click) selects. Past either end the arrow is
   * left to the page's spatial navigation.
   */
  const onKeyDown = (event: KeyboardEvent) => {
    const tabs = Array.from(strip.current!.querySelectorAll<HTMLElement>('[role="tab"]'));
    const index = tabs.indexOf(event.target as HTMLElement);
    if (index < 0 || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const next = { ArrowLeft: index - 1, ArrowRight: index + 1, Home: 0, End: tabs.length - 1 }[event.key];
    const tab = next === undefined ? undefined : tabs[next];
    if (!tab) return;
    event.preventDefault();
    tab.focus();
  };

  useLayoutEffect(() => {
    const observer = new ResizeObserver(() => place());
    observer.observe(strip.current!);
    return () => {
      observer.disconnect();
      stopAnimation();
    };
  }, []);

  return (
    <div ref={strip} class={`tab-strip ${props.class ?? ""}`} role="tablist" aria-label={props.label} onKeyDown={onKeyDown}
      data-nav-down={`#${props.panelId}`}>
      <span ref={pill} class="tab-pill" aria-hidden="true" />
      <span ref={leadDrop} class="tab-drop" aria-hidden="true" />
      <span ref={trailDrop} class="tab-drop" aria-hidden="true" />
      {props.items.map((item) => {
        const selected = item.id === props.current;
        return (
          <button
            type="button"
            role="tab"
            key={item.id}
            id={props.idPrefix + item.id}
            aria-selected={selected}
            aria-controls={props.panelId}
            tabIndex={selected ? 0 : -1}
            class={selected ? "tab selected" : "tab"}
            onClick={() => props.onChange(item.id)}
          >
            <Icon name={item.icon} />
            <span>{item.label}</span>
            {item.count !== undefined && <span class="tab-count">{item.count}</span>}
          </button>
        );
      })}
    </div>
  );
}

/** The panel a TabStrip controls: down from a tab enters it, and up from its first row reaches the selected tab. */
export function TabPanel(props: { id: string; labelledBy: string; class: string; children: ComponentChildren }) {
  return (
    <div id={props.id} role="tabpanel" aria-labelledby={props.labelledBy} class={props.class}
      data-nav-up={`[aria-controls="${props.id}"][aria-selected="true"]`}>
      {props.children}
    </div>
  );
}
