// The settings screen under a minimal root whose emulator profile the test changes, as the game dialog's
// "Preparar emulador" does in the page: window.__setProfile(slug).
import { render } from "preact";
import { useState } from "preact/hooks";
import { usePackagePreparation } from "../../src/shell/usePackagePreparation";
import { useRuntimeSnapshot } from "../../src/shell/useRuntimeSnapshot";
import { SettingsView, type SettingsSection } from "../../src/views/settings/SettingsView";
import { CONSOLES } from "./settingsData";

const reload = () => undefined;

function Root() {
  const [section, setSection] = useState<SettingsSection>("emulators");
  const [profile, setProfile] = useState(new URLSearchParams(location.search).get("profile") ?? "nes");
  Object.assign(window, { __setProfile: setProfile });
  const runtime = useRuntimeSnapshot(reload);
  const preparation = usePackagePreparation();
  return (
    <SettingsView
      section={section}
      onSection={setSection}
      snapshot={runtime.snapshot}
      refresh={runtime.refresh}
      consoles={CONSOLES}
      initialProfile={profile}
      preparation={preparation}
      focusAccess={false}
      onAccessConnected={reload}
      theme="system"
      onTheme={reload}
    />
  );
}

document.addEventListener("DOMContentLoaded", () => render(<Root />, document.getElementById("root")!));
