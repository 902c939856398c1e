import { useEffect, useState } from "preact/hooks";
import { inShell } from "../bridge";
import { setWindowTheme } from "../shellWindow";
import { consoleWarn, pageStore } from "../storage";
import { applyPageTheme, followSystemTheme, writeTheme, type ThemeChoice } from "../theme";

export function useTheme(initial: ThemeChoice): [ThemeChoice, (choice: ThemeChoice) => void] {
  const [choice, setChoice] = useState(initial);
  useEffect(() => {
    applyPageTheme(choice);
    if (inShell) setWindowTheme(choice).catch(() => console.warn("Não foi possível aplicar o tema à janela."));
    return choice === "system" ? followSystemTheme(() => applyPageTheme("system")) : undefined;
  }, [choice]);
  const choose = (next: ThemeChoice) => {
    writeTheme(pageStore(), next, consoleWarn);
    applyPageTheme(next);
    setChoice(next);
  };
  return [choice, choose];
}
