import { useEffect, useState } from "preact/hooks";
import { inShell } from "../bridge";
import { setWindowTheme } from "../shellWindow";
import { consoleWarn, pageStore } from "../storage";
import { applyTheme, followSystemTheme, writeTheme, type ThemeChoice } from "../theme";

export function useTheme(initial: ThemeChoice): [ThemeChoice, (choice: ThemeChoice) => void] {
  const [choice, setChoice] = useState(initial);
  useEffect(() => {
    applyTheme(choice);
    if (inShell) setWindowTheme(choice).catch(() => console.warn("Não foi possível aplicar o tema à janela."));
    return choice === "system" ? followSystemTheme(() => applyTheme("system")) : undefined;
  }, [choice]);
  const choose = (next: ThemeChoice) => {
    writeTheme(pageStore(), next, consoleWarn);
    applyTheme(next);
    setChoice(next);
  };
  return [choice, choose];
}
