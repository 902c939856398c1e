import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { consoleHue, coverTitle } from "../../library/query";
import { Icon } from "../../ui/Icon";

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
  const url = props.coverUrl;
  if (url && url !== failedUrl) {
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
      class="cover-art generated"
      data-hue={hue}
      style={{ background: `linear-gradient(160deg, hsl(${hue} 32% 27%), hsl(${hue} 22% 15%) 70%)` }}
    >
      <Icon name="controller" class="cover-mark" />
      {!props.bare && <span class="cover-title">{coverTitle(props.name)}</span>}
      {!props.bare && (
        <span class="cover-footer">
          <span class="cover-console">{props.consoleSlug.toUpperCase()}</span>
          {props.badge}
        </span>
      )}
    </span>
  );
}
