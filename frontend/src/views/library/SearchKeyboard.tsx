// The on-screen keyboard for typing a search with the controller.
import { Modal } from "../../ui/Modal";

const KEYS = "1234567890qwertyuiopasdfghjklzxcvbnm";
const ROWS = [0, 10, 20, 30].map((start) => KEYS.slice(start, start + 10).split(""));
const LIMIT = 100;

interface Props {
  text: string;
  onText: (text: string) => void;
  onClose: () => void;
  returnFocus: () => HTMLElement | null;
}

export function SearchKeyboard(props: Props) {
  const set = (text: string) => props.onText(text.slice(0, LIMIT));
  return (
    <Modal labelledBy="search-keyboard-title" describedBy="search-keyboard-help" class="search-keyboard" onClose={props.onClose}
      returnFocus={props.returnFocus}>
      <h2 id="search-keyboard-title">Buscar com controle</h2>
      <p id="search-keyboard-help">Direcional para navegar, confirmar para digitar e voltar para concluir.</p>
      <input class="search-field" aria-label="Texto da busca" readOnly tabIndex={-1} value={props.text} />
      <div class="keyboard-keys">
        {ROWS.map((row, index) => (
          <div class="keyboard-row" key={index}>
            {row.map((key) => (
              <button type="button" key={key} class="secondary-button keyboard-key" onClick={() => set(props.text + key)}>{key.toUpperCase()}</button>
            ))}
          </div>
        ))}
        <div class="keyboard-row">
          <button type="button" class="secondary-button keyboard-key" onClick={() => set(`${props.text} `)}>Espaço</button>
          <button type="button" class="secondary-button keyboard-key" onClick={() => set(props.text.slice(0, -1))}>Apagar</button>
          <button type="button" class="secondary-button keyboard-key" onClick={() => set("")}>Limpar</button>
          <button type="button" class="primary-button keyboard-key" onClick={props.onClose}>Concluir</button>
        </div>
      </div>
    </Modal>
  );
}
