import { Icon, type IconName } from "../ui/Icon";
import type { LibraryScreen } from "../preferences";

export type View = "library" | "downloads" | "settings";

interface Props {
  view: View;
  screen: LibraryScreen;
  badge: number;
  onScreen: (screen: LibraryScreen) => void;
  onView: (view: View) => void;
}

function RailButton(props: { label: string; tooltip: string; icon: IconName; active: boolean; onClick: () => void; badge?: number }) {
  return (
    <button
      type="button"
      class={props.active ? "rail-button active" : "rail-button"}
      aria-label={props.label}
      aria-current={props.active ? "page" : undefined}
      title={props.tooltip}
      onClick={props.onClick}
    >
      <Icon name={props.icon} />
      {props.badge ? <span class="rail-badge" aria-hidden="true">{props.badge}</span> : null}
    </button>
  );
}

const SCREENS: { screen: LibraryScreen; label: string; tooltip: string; icon: IconName }[] = [
  { screen: "all", label: "Abrir biblioteca", tooltip: "Biblioteca", icon: "home" },
  { screen: "favorites", label: "Abrir favoritos", tooltip: "Favoritos", icon: "star" },
  { screen: "installed", label: "Abrir instalados", tooltip: "Instalados", icon: "installed" },
];

export function Rail(props: Props) {
  return (
    <nav class="rail app-rail" aria-label="Navegação" data-focus-region>
      {SCREENS.map((item) => (
        <RailButton
          key={item.screen}
          {...item}
          active={props.view === "library" && props.screen === item.screen}
          onClick={() => props.onScreen(item.screen)}
        />
      ))}
      <RailButton
        label={props.badge > 0 ? `Abrir downloads, ${props.badge} em andamento` : "Abrir downloads"}
        tooltip="Downloads"
        icon="download"
        badge={props.badge}
        active={props.view === "downloads"}
        onClick={() => props.onView("downloads")}
      />
      <RailButton
        label="Abrir configurações"
        tooltip="Configurações"
        icon="settings"
        active={props.view === "settings"}
        onClick={() => props.onView("settings")}
      />
      <span class="rail-identity" title="Biblioteca privada">
        <Icon name="controller" />
      </span>
    </nav>
  );
}
