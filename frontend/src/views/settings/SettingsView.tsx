import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import type { PackagePreparationView } from "../../shell/usePackagePreparation";
import type { ConsoleSummary, DownloadList } from "../../records";
import type { ThemeChoice } from "../../theme";
import { Icon } from "../../ui/Icon";
import { TabPanel, TabStrip, type TabItem } from "../../ui/TabStrip";
import { AccessSettings } from "./AccessSettings";
import { EmulatorSettings } from "./EmulatorSettings";
import { GeneralSettings } from "./GeneralSettings";
import { UpdateSettings } from "./UpdateSettings";

export type SettingsSection = "general" | "access" | "updates" | "emulators";

const SECTIONS: TabItem<SettingsSection>[] = [
  { id: "general", label: "Geral", icon: "settings" },
  { id: "access", label: "Acesso", icon: "key" },
  { id: "updates", label: "Atualizações", icon: "refresh" },
  { id: "emulators", label: "Emuladores", icon: "controller" },
];

export interface SettingsViewProps {
  section: SettingsSection;
  onSection: (section: SettingsSection) => void;
  snapshot: DownloadList | null;
  refresh: () => Promise<void>;
  consoles: ConsoleSummary[];
  initialProfile: string;
  preparation: PackagePreparationView;
  focusAccess: boolean;
  onAccessConnected: () => void;
  theme: ThemeChoice;
  onTheme: (choice: ThemeChoice) => void;
  /** The shortcut table of the "Geral" section, mounted after its other groups. */
  shortcuts?: ComponentChildren;
}

export function SettingsView(props: SettingsViewProps) {
  const [tabsChanged, setTabsChanged] = useState(false);
  const choose = (section: SettingsSection) => {
    setTabsChanged(true);
    props.onSection(section);
  };
  return (
    <section class="library-content utility-content settings-view">
      <header class="library-heading">
        <Icon name="settings" />
        <div>
          <h1>Configurações</h1>
          <p class="heading-description">Seu computador, seus jogos, suas preferências.</p>
        </div>
      </header>
      <TabStrip
        label="Seções das configurações"
        items={SECTIONS}
        current={props.section}
        onChange={choose}
        idPrefix="settings-tab-"
        panelId="settings-section"
      />
      {/* Keyed by section: each section starts afresh and loads its data every time it is shown. */}
      <TabPanel key={props.section} id="settings-section" labelledBy={`settings-tab-${props.section}`} class="settings-section view-stage">
        {props.section === "general" && (
          <GeneralSettings snapshot={props.snapshot} refresh={props.refresh} theme={props.theme} onTheme={props.onTheme}>
            {props.shortcuts}
          </GeneralSettings>
        )}
        {props.section === "access" && (
          <AccessSettings focus={props.focusAccess && !tabsChanged} onConnected={props.onAccessConnected} />
        )}
        {props.section === "updates" && <UpdateSettings />}
        {props.section === "emulators" && (
          <EmulatorSettings
            snapshot={props.snapshot}
            refresh={props.refresh}
            consoles={props.consoles}
            initialProfile={props.initialProfile}
            preparation={props.preparation}
          />
        )}
      </TabPanel>
    </section>
  );
}
