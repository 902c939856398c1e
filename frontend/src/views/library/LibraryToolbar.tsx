import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { formatBytes, formatCount } from "../../formats";
import {
  INSTALLATION_OPTIONS, SIZE_OPTIONS, SORT_OPTIONS, VIEW_OPTIONS, clearAll, counted, type FilterChip, type QueryChange,
} from "../../library/query";
import type { LibraryLayout, LibraryScreen } from "../../preferences";
import type { CatalogPage, CatalogQuery, SortOrder } from "../../records";
import { Icon } from "../../ui/Icon";
import { SegmentedControl } from "../../ui/SegmentedControl";
import { Select } from "../../ui/Select";

const SEARCH_LIMIT = 100;

interface Props {
  query: CatalogQuery;
  screen: LibraryScreen;
  page: CatalogPage | null;
  chips: FilterChip[];
  layout: LibraryLayout;
  findKey: string;
  searchField: { current: HTMLInputElement | null };
  onChange: (change: QueryChange) => void;
  onSort: (sort: SortOrder) => void;
  onLayout: (layout: LibraryLayout) => void;
  /** The shelf, between the filter panel and the results heading. */
  children?: ComponentChildren;
}

export function resultsCount(page: CatalogPage | null): string {
  const total = page?.total ?? 0;
  const bytes = page && page.totalBytes > 0 ? ` · ${formatBytes(page.totalBytes)}` : "";
  return `${formatCount(total)} ${counted(total, "jogo", "jogos")}${bytes}`;
}

export function LibraryToolbar(props: Props) {
  const [panelOpen, setPanelOpen] = useState(false);
  const { query } = props;
  const text = query.query ?? "";
  const panelFilters = (query.installation ? 1 : 0) + (query.size ? 1 : 0);
  return (
    <div class="library-toolbar">
      <div class="toolbar-row">
        <div class="search-box">
          <Icon name="search" class="search-icon" />
          <input
            ref={props.searchField}
            class="search-field"
            type="search"
            aria-label="Buscar jogos"
            placeholder="Buscar na sua biblioteca"
            maxLength={SEARCH_LIMIT}
            value={text}
            onInput={(event) => props.onChange({ query: event.currentTarget.value })}
          />
          {text ? (
            <button type="button" class="icon-button search-clear" aria-label="Limpar busca" onClick={() => {
              props.onChange({ query: "" });
              props.searchField.current?.focus();
            }}>
              <Icon name="close" />
            </button>
          ) : (
            <kbd class="search-hint" aria-hidden="true">{props.findKey}</kbd>
          )}
        </div>
        <button
          type="button"
          class={`filter-button ${panelOpen ? "open" : ""} ${panelFilters ? "filtered" : ""}`}
          aria-expanded={panelOpen}
          aria-controls="library-filters"
          onClick={() => setPanelOpen(!panelOpen)}
        >
          <Icon name="filter" />
          <span>Filtros</span>
          {panelFilters > 0 && (
            <span class="filter-badge" aria-label={`${panelFilters} ${counted(panelFilters, "ativo", "ativos")}`}>{panelFilters}</span>
          )}
        </button>
      </div>
      {panelOpen && (
        <div id="library-filters" class="filter-panel" role="group" aria-label="Filtros da biblioteca">
          {props.screen === "all" && (
            <div class="filter-row">
              <span class="filter-title">Situação</span>
              <span class="filter-help">Jogos já baixados neste computador ou os que ainda faltam.</span>
              <SegmentedControl label="Situação" value={query.installation ?? "any"} options={INSTALLATION_OPTIONS}
                onChange={(value) => props.onChange({ installation: value === "any" ? undefined : value })} />
            </div>
          )}
          <div class="filter-row">
            <span class="filter-title">Tamanho</span>
            <span class="filter-help">Pelo tamanho do download. Jogos de tamanho desconhecido ficam de fora.</span>
            <SegmentedControl label="Tamanho" value={query.size ?? "any"} options={SIZE_OPTIONS}
              onChange={(value) => props.onChange({ size: value === "any" ? undefined : value })} />
          </div>
        </div>
      )}
      {props.children}
      <div class="results-heading">
        <span class="results-count">{resultsCount(props.page)}</span>
        {props.chips.length > 0 && (
          <div class="chips" role="group" aria-label="Filtros ativos">
            {props.chips.map((chip) => (
              <span class="chip" key={chip.key}>
                <span>{chip.label}</span>
                <button type="button" aria-label={`Remover filtro ${chip.label}`} onClick={() => props.onChange(chip.clear)}>
                  <Icon name="close" />
                </button>
              </span>
            ))}
            {props.chips.length >= 2 && (
              <button type="button" class="text-button" onClick={() => props.onChange(clearAll(props.chips))}>Limpar filtros</button>
            )}
          </div>
        )}
        <span class="sort-label">Ordenar</span>
        <Select label="Ordenar jogos" value={query.sort ?? "name-asc"} options={SORT_OPTIONS} onChange={props.onSort} />
        <SegmentedControl label="Visualização" class="view-switch" value={props.layout}
          options={VIEW_OPTIONS.map((option) => ({ value: option.value, label: "", icon: option.icon, description: option.label }))}
          onChange={props.onLayout} />
      </div>
    </div>
  );
}
