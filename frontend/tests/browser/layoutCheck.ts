// The layout check of the page as it is drawn now: every visible text (and every input's placeholder) is
// measured for contrast against what is painted under it, for overlap with the other texts and elements,
// and for a cut where the layout may not cut it. It runs inside the page and answers the faults it finds.

export interface LayoutRules {
  /** Texts the layout may cut, each with an ellipsis where it is cut (one line, or a limit of lines). */
  cuttable: string[];
  /** Elements dimmed on purpose, beside a text at full contrast that says the same; not judged for contrast. */
  dimmed: string[];
}

export interface LayoutFault {
  kind: "contrast" | "overlap" | "clipped" | "unjudged";
  /** A short path of the element that holds the text, e.g. "article.game-card > span.game-name". */
  where: string;
  text: string;
  detail: string;
}

/**
 * Runs inside the page: must not refer to anything outside its own body.
 *
 * - Scope: the topmost open dialog when one is open (the page behind it is covered), else the whole body.
 * - Visible: the text's line boxes, cut to every ancestor that clips them (overflow other than visible,
 *   paint containment), keep more than 1 px in both directions; visibility is "visible"; the product of the
 *   ancestors' opacities is above 0.
 * - Contrast (WCAG): the text colour and the background are composited exactly as painted along the text's
 *   ancestors, from a white canvas up: each ancestor's background colour over what lies below, each
 *   opacity group mixed with what lies below it. A gradient background is judged at each of its colour
 *   stops and the worst stop counts; a background image cannot be judged and is reported as such. A box
 *   painted behind the text that is not its ancestor (a tab strip's sliding pill) is not seen. Texts inside
 *   disabled controls are exempt, as WCAG makes them, and so are the `dimmed` parts. Large text (at least
 *   24 px, or bold at least 18.66 px) needs 3:1, other text 4.5:1. Placeholders are judged with their own
 *   colour.
 * - Overlap: two different texts whose visible line boxes share more than 1 px in both directions, or a
 *   text painted over by another element (one with a background, an image or an icon) that neither holds
 *   it nor lies inside the element that holds it: each line box is hit-tested at nine points (near both
 *   ends and in the middle, at 30, 50 and 70 % of its height). Elements that take no pointer events are
 *   not seen by that test.
 * - Clipped: a text whose line boxes reach more than 1 px beyond an ancestor that hides overflow (along x
 *   also a scrolling ancestor: text pushed sideways out of a view), or a placeholder wider than its field,
 *   unless the text lies inside one of the `cuttable` selectors and is cut with an ellipsis: sideways by a
 *   box with `text-overflow: ellipsis`, downwards by a line clamp that ends on the last line the box shows,
 *   with nothing shown of the lines after it.
 *   Also the ink of a line's glyphs (the marks over capitals, descenders) across an edge of the box that
 *   hides the text's overflow: out of it from a line inside, into it from a line cut off. Measured on the
 *   text's own font, the line's text drawn from the baseline of its line box. Sideways a line box already
 *   holds its glyphs' advances.
 */
export function inspectLayout({ cuttable, dimmed }: LayoutRules): LayoutFault[] {
  type Rgba = [number, number, number, number];
  type Box = { left: number; top: number; right: number; bottom: number };
  const faults: LayoutFault[] = [];
  const styles = new Map<Element, CSSStyleDeclaration>();
  const styleOf = (element: Element) => {
    let style = styles.get(element);
    if (!style) styles.set(element, (style = getComputedStyle(element)));
    return style;
  };

  const where = (element: Element) => {
    const parts: string[] = [];
    for (let node: Element | null = element; node && parts.length < 3 && node !== document.body; node = node.parentElement) {
      const classes = [...node.classList].slice(0, 2).map((name) => `.${name}`).join("");
      parts.unshift(node.tagName.toLowerCase() + classes);
    }
    return parts.join(" > ");
  };
  const report = (kind: LayoutFault["kind"], element: Element, text: string, detail: string) =>
    faults.push({ kind, where: where(element), text: text.trim().replace(/\s+/g, " ").slice(0, 60), detail });

  // Colours.
  const parseColour = (text: string): Rgba | null => {
    const rgb = /^rgba?\(([^)]+)\)$/.exec(text.trim());
    if (rgb) {
      const [r, g, b, a] = rgb[1]!.split(/[\s,/]+/).filter(Boolean).map(Number);
      return [r! / 255, g! / 255, b! / 255, a ?? 1];
    }
    const srgb = /^color\(srgb ([^)]+)\)$/.exec(text.trim());
    if (srgb) {
      const [r, g, b, a] = srgb[1]!.split(/[\s/]+/).filter(Boolean).map(Number);
      return [r!, g!, b!, a ?? 1];
    }
    return null;
  };
  const over = (top: Rgba, below: Rgba): Rgba => {
    const a = top[3];
    return [top[0] * a + below[0] * (1 - a), top[1] * a + below[1] * (1 - a), top[2] * a + below[2] * (1 - a), 1];
  };
  // An opacity group drawn over what lies below it: the group's colour mixed with that by the opacity.
  const mix = (below: Rgba, group: Rgba, opacity: number): Rgba =>
    [0, 1, 2].map((index) => below[index]! + (group[index]! - below[index]!) * opacity).concat(1) as Rgba;
  const luminance = (colour: Rgba) => {
    const linear = (channel: number) => (channel <= 0.04045 ? channel / 12.92 : ((channel + 0.055) / 1.055) ** 2.4);
    return 0.2126 * linear(colour[0]) + 0.7152 * linear(colour[1]) + 0.0722 * linear(colour[2]);
  };
  const contrast = (a: Rgba, b: Rgba) => {
    const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (light! + 0.05) / (dark! + 0.05);
  };
  const hex = (colour: Rgba) => `#${colour.slice(0, 3).map((channel) => Math.round(channel * 255).toString(16).padStart(2, "0")).join("")}`;

  /** What an element paints under its content: each choice is a list of layers, bottom first. */
  const backgroundsOf = (element: Element): Rgba[][] | "image" | "unreadable" => {
    const style = styleOf(element);
    const colour = parseColour(style.backgroundColor);
    if (!colour) return "unreadable";
    if (style.backgroundImage === "none") return [[colour]];
    if (style.backgroundImage.includes("url(")) return "image";
    const stops = (style.backgroundImage.match(/(rgba?|color)\([^)]*\)/g) ?? []).map(parseColour);
    if (stops.length === 0 || stops.some((stop) => !stop)) return "unreadable";
    return stops.map((stop) => [colour, stop!]);
  };

  /** The worst contrast of a text colour over the element's painted background, with the two colours. */
  const worstContrast = (element: Element, textColour: Rgba): { ratio: number; text: Rgba; back: Rgba } | string => {
    const chain: Element[] = [];
    for (let node: Element | null = element; node; node = node.parentElement) chain.unshift(node);
    const choices: Rgba[][][] = [];
    for (const node of chain) {
      const backgrounds = backgroundsOf(node);
      if (backgrounds === "image") return `over the image of ${where(node)}`;
      if (backgrounds === "unreadable") return `unreadable background of ${where(node)}`;
      choices.push(backgrounds);
    }
    const opacities = chain.map((node) => Number(styleOf(node).opacity));
    let worst: { ratio: number; text: Rgba; back: Rgba } | null = null;
    const paint = (level: number, below: Rgba, picks: number[], withText: boolean): Rgba => {
      let colour = below;
      for (const layer of choices[level]![picks[level]!]!) colour = over(layer, colour);
      colour = level === chain.length - 1 ? (withText ? over(textColour, colour) : colour) : paint(level + 1, colour, picks, withText);
      return mix(below, colour, opacities[level]!);
    };
    const walk = (picks: number[]) => {
      if (picks.length === chain.length) {
        const canvas: Rgba = [1, 1, 1, 1];
        const text = paint(0, canvas, picks, true);
        const back = paint(0, canvas, picks, false);
        const ratio = contrast(text, back);
        if (!worst || ratio < worst.ratio) worst = { ratio, text, back };
        return;
      }
      choices[picks.length]!.forEach((_, index) => walk([...picks, index]));
    };
    walk([]);
    return worst!;
  };

  // Boxes.
  const everywhere: Box = { left: -Infinity, top: -Infinity, right: Infinity, bottom: Infinity };
  const intersect = (a: Box, b: Box): Box => ({
    left: Math.max(a.left, b.left), top: Math.max(a.top, b.top), right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom),
  });
  const solid = (box: Box) => box.right - box.left > 1 && box.bottom - box.top > 1;
  /**
   * The element and the ancestors that clip its content, nearest first, each with where the content can
   * show (`shown`) and where it may not reach (`hard`, the cut that counts as clipping).
   */
  type Clip = { node: Element; shown: Box; hard: Box };
  const chains = new Map<Element, Clip[]>();
  const clipChain = (element: Element): Clip[] => {
    const known = chains.get(element);
    if (known) return known;
    const chain: Clip[] = [];
    let position = "static";
    for (let node: Element | null = element; node && position !== "fixed"; node = node.parentElement) {
      const style = styleOf(node);
      // A static ancestor between an absolute box and its containing block does not clip it.
      if (position === "absolute" && style.position === "static") continue;
      position = style.position;
      const paintContained = /paint|strict|content/.test(style.contain);
      const clipsX = paintContained || style.overflowX !== "visible";
      const clipsY = paintContained || style.overflowY !== "visible";
      if (!clipsX && !clipsY) continue;
      const rect = node.getBoundingClientRect();
      const left = rect.left + node.clientLeft;
      const top = rect.top + node.clientTop;
      const padding: Box = { left, top, right: left + node.clientWidth, bottom: top + node.clientHeight };
      const hidesY = paintContained || style.overflowY === "hidden" || style.overflowY === "clip";
      chain.push({
        node,
        shown: { ...everywhere, ...(clipsX ? { left: padding.left, right: padding.right } : {}), ...(clipsY ? { top: padding.top, bottom: padding.bottom } : {}) },
        hard: { ...everywhere, ...(clipsX ? { left: padding.left, right: padding.right } : {}), ...(hidesY ? { top: padding.top, bottom: padding.bottom } : {}) },
      });
    }
    chains.set(element, chain);
    return chain;
  };
  const clipOf = (element: Element): { shown: Box; hard: Box } => clipChain(element).reduce(
    (all, clip) => ({ shown: intersect(all.shown, clip.shown), hard: intersect(all.hard, clip.hard) }),
    { shown: everywhere, hard: everywhere });
  const drawn = (element: Element) => {
    let opacity = 1;
    for (let node: Element | null = element; node; node = node.parentElement) opacity *= Number(styleOf(node).opacity);
    return opacity > 0 && styleOf(element).visibility === "visible";
  };
  const exempt = [":disabled", "[aria-disabled='true']", ...dimmed].join(", ");
  const large = (style: CSSStyleDeclaration) => {
    const size = parseFloat(style.fontSize);
    return size >= 24 || (Number(style.fontWeight) >= 700 && size >= 18.66);
  };
  const judgeContrast = (element: Element, text: string, colourText: string, style: CSSStyleDeclaration) => {
    if (element.closest(exempt)) return;
    const colour = parseColour(colourText);
    if (!colour) return report("unjudged", element, text, `unreadable colour ${colourText}`);
    const result = worstContrast(element, colour);
    if (typeof result === "string") return report("unjudged", element, text, result);
    const needed = large(style) ? 3 : 4.5;
    if (result.ratio < needed) {
      report("contrast", element, text, `${result.ratio.toFixed(2)}:1 < ${needed}:1 (${hex(result.text)} on ${hex(result.back)})`);
    }
  };
  const beyond = (box: Box, limit: Box) =>
    box.left < limit.left - 1 || box.right > limit.right + 1 || box.top < limit.top - 1 || box.bottom > limit.bottom + 1;

  /** Whether the box that cuts a text's lines draws an ellipsis where it cuts them. */
  const cutWithEllipsis = (element: Element, lines: Box[]) => {
    const clip = clipChain(element).find((item) => lines.some((line) => beyond(line, item.hard)));
    if (!clip) return true;
    const style = styleOf(clip.node);
    if (lines.some((line) => line.left < clip.hard.left - 1 || line.right > clip.hard.right + 1)) return style.textOverflow === "ellipsis";
    // A line clamp draws its ellipsis at the end of its last line: the box shows that line last and nothing
    // of the lines after it (a line may hold several boxes of the text).
    const inside = lines.filter((line) => !beyond(line, clip.hard));
    const through = lines.some((line) => beyond(line, clip.hard) && line.top < clip.hard.bottom - 1 && line.bottom > clip.hard.top + 1);
    return !through && Number(style.webkitLineClamp) === new Set(inside.map((line) => Math.round(line.top))).size;
  };

  // Glyph ink: measured to a twentieth of a pixel.
  const measure = document.createElement("canvas").getContext("2d")!;
  const INK_SLACK = 0.05;
  /** The text of each line box of a text node: its characters grouped by the box they are drawn in. */
  const lineTexts = (node: Text, lines: Box[]) => {
    const texts = lines.map(() => "");
    const range = document.createRange();
    let line = -1;
    for (let index = 0; index < node.data.length;) {
      const units = node.data.codePointAt(index)! > 0xffff ? 2 : 1;
      range.setStart(node, index);
      range.setEnd(node, index + units);
      const rect = range.getBoundingClientRect();
      // A mark that combines with the character before it has no width of its own: it stays on that line.
      if (rect.width > 0) line = lines.findIndex((box) => rect.top >= box.top - 1 && rect.bottom <= box.bottom + 1);
      if (line >= 0) texts[line] += node.data.slice(index, index + units);
      index += units;
    }
    return texts;
  };
  const transformed = (text: string, transform: string) =>
    transform === "uppercase" ? text.toUpperCase() : transform === "lowercase" ? text.toLowerCase() : text;
  /**
   * Where the glyphs of a line near an edge of the box that hides the text's overflow cross that edge: the
   * ink of a line inside reaching out, or that of a line cut off reaching in; null when none does.
   */
  const inkCut = (node: Text, element: Element, lines: Box[], hard: Box): string | null => {
    const style = styleOf(element);
    const size = parseFloat(style.fontSize);
    // Ink reaches less than half the font's size beyond its line box.
    const near = lines.map((line) =>
      Math.min(...[line.top, line.bottom].flatMap((y) => [Math.abs(y - hard.top), Math.abs(y - hard.bottom)])) < size / 2);
    if (!near.includes(true)) return null;
    const texts = lineTexts(node, lines);
    const font = (px: number) => `${style.fontStyle} ${style.fontWeight} ${px}px ${style.fontFamily}`;
    for (const [index, line] of lines.entries()) {
      const text = transformed(texts[index]!.trim(), style.textTransform);
      if (!near[index] || !text) continue;
      // The baseline from the font's ascent as the line box lays it out; the ink at ten times the size, for precision.
      measure.font = font(size);
      const baseline = line.top + measure.measureText(text).fontBoundingBoxAscent;
      measure.font = font(size * 10);
      const ink = measure.measureText(text);
      const top = baseline - ink.actualBoundingBoxAscent / 10;
      const bottom = baseline + ink.actualBoundingBoxDescent / 10;
      if (line.top >= hard.bottom - 1) {
        if (top < hard.bottom - INK_SLACK) return `the ink of "${text}", a line cut off, shows ${(hard.bottom - top).toFixed(2)} px`;
      } else if (line.bottom <= hard.top + 1) {
        if (bottom > hard.top + INK_SLACK) return `the ink of "${text}", a line cut off, shows ${(bottom - hard.top).toFixed(2)} px`;
      } else if (top < hard.top - INK_SLACK) {
        return `the ink of "${text}" cut ${(hard.top - top).toFixed(2)} px at the top`;
      } else if (bottom > hard.bottom + INK_SLACK) {
        return `the ink of "${text}" cut ${(bottom - hard.bottom).toFixed(2)} px at the bottom`;
      }
    }
    return null;
  };

  // The texts.
  const dialogs = document.querySelectorAll('[role="dialog"][data-state="open"]');
  const scope = dialogs[dialogs.length - 1] ?? document.body;
  const texts: { element: Element; text: string; boxes: Box[] }[] = [];
  const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent ?? "";
    const element = node.parentElement;
    if (!element || !text.trim() || element.closest("script, style, template")) continue;
    if (!drawn(element)) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const lines: Box[] = [...range.getClientRects()].filter(solid);
    const { shown, hard } = clipOf(element);
    const boxes = lines.map((line) => intersect(line, shown)).filter(solid);
    if (boxes.length === 0) continue;
    texts.push({ element, text, boxes });
    const style = styleOf(element);
    judgeContrast(element, text, style.color, style);
    const cut = lines.some((line) => beyond(line, hard));
    const clipped = cut && !element.closest(cuttable.join(", ")) ? "cut by an ancestor that hides its overflow"
      : cut && !cutWithEllipsis(element, lines) ? "cut without an ellipsis"
      : inkCut(node as Text, element, lines, hard);
    if (clipped) report("clipped", element, text, clipped);
  }
  const fields = scope.querySelectorAll<HTMLInputElement>("input:not([type=hidden]):not([type=checkbox]):not([type=radio])");
  for (const field of fields) {
    if (field.value !== "" || !field.placeholder || !drawn(field)) continue;
    const style = styleOf(field);
    const rect = field.getBoundingClientRect();
    const left = rect.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
    const right = rect.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight);
    const top = rect.top + parseFloat(style.borderTopWidth) + parseFloat(style.paddingTop);
    const bottom = rect.bottom - parseFloat(style.borderBottomWidth) - parseFloat(style.paddingBottom);
    measure.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const width = measure.measureText(field.placeholder).width;
    const box = intersect({ left, top, right: left + Math.min(width, right - left), bottom }, clipOf(field).shown);
    if (!solid(box)) continue;
    texts.push({ element: field, text: field.placeholder, boxes: [box] });
    judgeContrast(field, field.placeholder, getComputedStyle(field, "::placeholder").color, style);
    if (width > right - left + 1) report("clipped", field, field.placeholder, `placeholder ${Math.ceil(width)} px in a field of ${Math.floor(right - left)} px`);
  }

  // Texts painted over by another element.
  const paints = (element: Element) => {
    if (!drawn(element)) return false;
    if (element instanceof SVGElement || /^(IMG|VIDEO|CANVAS|INPUT|SELECT|TEXTAREA|PROGRESS)$/.test(element.tagName)) return true;
    const style = styleOf(element);
    return style.backgroundImage !== "none" || (parseColour(style.backgroundColor)?.[3] ?? 1) > 0;
  };
  const coverOf = (element: Element, x: number, y: number) => {
    if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return null;
    for (const above of document.elementsFromPoint(x, y)) {
      if (above === element || above.contains(element) || element.contains(above)) return null;
      if (paints(above)) return above;
    }
    return null;
  };
  for (const { element, text, boxes } of texts) {
    const cover = boxes.flatMap((box) => {
      const inset = Math.min(3, (box.right - box.left) / 2);
      const xs = [box.left + inset, (box.left + box.right) / 2, box.right - inset];
      const ys = [0.3, 0.5, 0.7].map((share) => box.top + (box.bottom - box.top) * share);
      return ys.flatMap((y) => xs.map((x) => coverOf(element, x, y)));
    }).find((found) => found);
    if (cover) report("overlap", element, text, `covered by ${where(cover)}`);
  }

  // Overlaps, between texts sorted by their top edge.
  const entries = texts.flatMap((item, owner) => item.boxes.map((box) => ({ owner, box }))).sort((a, b) => a.box.top - b.box.top);
  const seen = new Set<string>();
  for (let i = 0; i < entries.length; i += 1) {
    const a = entries[i]!;
    for (let j = i + 1; j < entries.length && entries[j]!.box.top < a.box.bottom - 1; j += 1) {
      const b = entries[j]!;
      if (a.owner === b.owner || !solid(intersect(a.box, b.box))) continue;
      const pair = `${Math.min(a.owner, b.owner)}:${Math.max(a.owner, b.owner)}`;
      if (seen.has(pair)) continue;
      seen.add(pair);
      const [first, second] = [texts[a.owner]!, texts[b.owner]!];
      report("overlap", first.element, first.text, `overlaps "${second.text.trim().slice(0, 40)}" (${where(second.element)})`);
    }
  }
  return faults;
}
