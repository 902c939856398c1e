import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { consoleHue, coverTitle } from "../../library/query";
import { Icon } from "../../ui/Icon";

/**
 * A title that overflows the lines its frame leaves shows whole lines only, clamped to them, so the last one
 * ends in "…" (the stylesheet's clamp is the limit of lines, which a small frame does not reach, and a
 * console's line that wraps takes room from the title). The titles are fitted together after layout: when
 * shown, when their text changes, and when the size of their frame or of its footer does (a card taken by
 * another game of the same title, whose console or badge takes another line).
 */
let frameObserver: ResizeObserver | null = null;
/** The frame and its footer: the title has the room the one leaves beside the other. */
const sizedParts = (frame: Element) => [frame, ...Array.from(frame.querySelectorAll(":scope > .cover-footer"))];
const observeFrame = (frame: Element) => {
  frameObserver ??= new ResizeObserver(fitTitles);
  sizedParts(frame).forEach((part) => frameObserver!.observe(part));
};
const unobserveFrame = (frame: Element) => sizedParts(frame).forEach((part) => frameObserver!.unobserve(part));

function fitTitles(entries: ResizeObserverEntry[]): void {
  const frames = new Set(entries.flatMap((entry) => entry.target.closest(".cover-art") ?? []));
  const titles = Array.from(frames).flatMap((frame) => Array.from(frame.querySelectorAll<HTMLElement>(":scope > .cover-title")));
  for (const title of titles) {
    title.style.removeProperty("-webkit-line-clamp");
    title.style.removeProperty("max-height");
  }
  const fits = titles.map(wholeLines);
  titles.forEach((title, index) => {
    const fit = fits[index];
    if (!fit) return;
    title.style.setProperty("-webkit-line-clamp", String(Math.max(1, fit.lines)));
    title.style.setProperty("max-height", `${fit.height}px`);
  });
}

/**
 * The whole lines of a title that overflows, and the height that shows them (none in a frame too small for
 * one line beside a console that takes two); null when nothing is cut.
 */
function wholeLines(title: HTMLElement): { lines: number; height: number } | null {
  if (title.scrollHeight <= title.clientHeight) return null;
  const lineHeight = parseFloat(getComputedStyle(title).lineHeight);
  const lines = Math.floor(title.getBoundingClientRect().height / lineHeight + 0.01);
  return { lines, height: lines * lineHeight };
}

interface Props {
  name: string;
  consoleSlug: string;
  coverUrl: string | null;
  /** Rows and shelf tiles show neither the title nor the console. */
  bare?: boolean;
  /** Drawn at the bottom right, beside the console, which keeps clear of it (a card's installed badge). */
  badge?: ComponentChildren;
}

export function CoverArt(props: Props) {
  const [failedUrl, setFailedUrl] = useState<string | null>(null);
  const [loadedUrl, setLoadedUrl] = useState<string | null>(null);
  const frame = useRef<HTMLSpanElement>(null);
  const url = props.coverUrl;
  const generated = !url || url === failedUrl;
  const title = coverTitle(props.name);
  // The frame of a generated art with a title: observed from when it shows, and afresh for a new title.
  useLayoutEffect(() => {
    const element = frame.current;
    if (!element) return;
    observeFrame(element);
    return () => unobserveFrame(element);
  }, [title, generated, props.bare]);
  if (!generated) {
    return (
      <span class={loadedUrl === url ? "cover-art loaded" : "cover-art loading"}>
        <img key={url} src={url} alt="" loading="lazy" decoding="async"
          onLoad={() => setLoadedUrl(url)} onError={() => setFailedUrl(url)} />
        {props.badge && <span class="cover-footer">{props.badge}</span>}
      </span>
    );
  }
  const hue = consoleHue(props.consoleSlug);
  return (
    <span
      ref={props.bare ? undefined : frame}
      class="cover-art generated"
      data-hue={hue}
      style={{ background: `linear-gradient(160deg, hsl(${hue} 32% 27%), hsl(${hue} 22% 15%) 70%)` }}
    >
      <Icon name="controller" class="cover-mark" />
      {!props.bare && <span class="cover-title">{title}</span>}
      {!props.bare && (
        <span class="cover-footer">
          <span class="cover-console">{props.consoleSlug.toUpperCase()}</span>
          {props.badge}
        </span>
      )}
    </span>
  );
}
