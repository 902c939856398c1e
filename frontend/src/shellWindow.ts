// The desktop shell's window services that the page calls directly (not application commands).
import { invoke } from "./bridge";
import type { ThemeChoice } from "./theme";

export const isFullscreen = () => invoke<boolean>("plugin:window|is_fullscreen", {});
export const setFullscreen = (value: boolean) => invoke<null>("plugin:window|set_fullscreen", { value });
export const startDragging = () => invoke<null>("plugin:window|start_dragging", {});

/** "system" hands the choice back to the operating system. */
export const setWindowTheme = (choice: ThemeChoice) =>
  invoke<null>("plugin:window|set_theme", { value: choice === "system" ? null : choice });

export const isMacintosh = () => /Macintosh|Mac OS X/.test(navigator.userAgent);

/** The shell's file picker for one existing file; answers null when the user cancels. */
export const chooseFile = (title: string) =>
  invoke<string | null>("plugin:dialog|open", { options: { multiple: false, directory: false, title } });
