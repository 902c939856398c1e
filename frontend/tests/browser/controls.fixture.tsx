// A page that mounts the shared controls alone, so the browser tests can drive them.
import { render } from "preact";
import { useState } from "preact/hooks";
import { SegmentedControl } from "../../src/ui/SegmentedControl";
import { Select } from "../../src/ui/Select";
import { TabStrip } from "../../src/ui/TabStrip";
import { delayedFlag, spinWhile } from "../../src/ui/motion";

const changes: unknown[] = [];
Object.assign(window, { __changes: changes });

function Controls() {
  const [sort, setSort] = useState("unknown");
  const [size, setSize] = useState("m");
  const [tab, setTab] = useState<"one" | "two" | "three">("one");
  const [loading, setLoading] = useState(false);
  const [active, setActive] = useState(false);
  const delayed = delayedFlag(loading);
  const spinning = spinWhile(active);
  const record = (control: string, set: (value: never) => void) => (value: string) => {
    changes.push([control, value]);
    set(value as never);
  };
  return (
    <main>
      <Select
        label="Ordem"
        value={sort}
        options={[{ value: "name", label: "Nome" }, { value: "size", label: "Tamanho" }, { value: "recent", label: "Recentes" }]}
        onChange={record("select", setSort)}
      />
      <button type="button">Fora</button>
      <SegmentedControl
        label="Tamanho"
        value={size}
        options={[{ value: "s", label: "P" }, { value: "m", label: "M", description: "Médio" }, { value: "l", label: "G" }]}
        onChange={record("segmented", setSize)}
      />
      <TabStrip
        label="Seções"
        items={[{ id: "one", label: "Geral", icon: "settings" }, { id: "two", label: "Acesso", icon: "key", count: 3 }, { id: "three", label: "Emuladores", icon: "controller" }]}
        current={tab}
        onChange={record("tabs", setTab)}
        idPrefix="tab-"
        panelId="panel"
      />
      <div id="panel" role="tabpanel" />
      <button type="button" onClick={() => setLoading(!loading)}>Carregar</button>
      <button type="button" onClick={() => setActive(!active)}>Girar</button>
      <output id="flags" data-delayed={String(delayed)} data-spinning={String(spinning)} />
    </main>
  );
}

// Loaded in <head> like the app, so it draws once the document is parsed.
document.addEventListener("DOMContentLoaded", () => render(<Controls />, document.getElementById("root")!));
