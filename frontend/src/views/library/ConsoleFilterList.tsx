import { formatCount } from "../../formats";
import { FAMILY_NAMES, consoleRank, type QueryChange } from "../../library/query";
import type { CatalogQuery, ConsoleSummary, Family } from "../../records";
import { Icon } from "../../ui/Icon";

const FAMILIES: Family[] = ["nintendo", "playstation"];

export function ConsoleFilterList(props: { query: CatalogQuery; consoles: ConsoleSummary[]; onChange: (change: QueryChange) => void }) {
  const { query } = props;
  const listed = props.consoles.filter((item) => item.total > 0).sort((a, b) => consoleRank(a.slug) - consoleRank(b.slug));
  const selected = (on: boolean) => (on ? "console-filter selected" : "console-filter");
  return (
    <div class="console-filters" role="group" aria-label="Consoles">
      <div class="console-filters-label"><span>Consoles</span><span>{listed.length}</span></div>
      <button type="button" class={selected(!query.consoleSlug && !query.family)}
        onClick={() => props.onChange({ consoleSlug: undefined, family: undefined })}>
        Todos os consoles
      </button>
      {FAMILIES.map((family) => {
        const members = listed.filter((item) => item.family === family);
        if (members.length === 0) return null;
        return (
          <div class="console-family" key={family}>
            <button type="button" class={selected(query.family === family && !query.consoleSlug)}
              aria-label={`Família ${FAMILY_NAMES[family]}`}
              onClick={() => props.onChange({ family, consoleSlug: undefined })}>
              <span>{FAMILY_NAMES[family]}</span>
              <Icon name="right" />
            </button>
            {members.map((item) => (
              <button type="button" key={item.slug} class={selected(query.consoleSlug === item.slug)} aria-label={item.name}
                aria-pressed={query.consoleSlug === item.slug}
                onClick={() => props.onChange({ family: item.family, consoleSlug: item.slug })}>
                <Icon name="folder" />
                <span>{item.name}</span>
                <span class="console-total">{formatCount(item.total)}</span>
              </button>
            ))}
          </div>
        );
      })}
    </div>
  );
}
