const countFormat = new Intl.NumberFormat("pt-BR");
const sizeFormat = new Intl.NumberFormat("pt-BR", { maximumFractionDigits: 1 });
const clockFormat = new Intl.DateTimeFormat("pt-BR", { hour: "2-digit", minute: "2-digit" });
const dayMonthFormat = new Intl.DateTimeFormat("pt-BR", { day: "numeric", month: "short" });
const shortDateFormat = new Intl.DateTimeFormat("pt-BR", { dateStyle: "short" });

const SIZE_UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];

export function formatCount(value: number): string {
  return countFormat.format(value);
}

export function formatBytes(bytes: number | null): string {
  if (bytes === null) return "Tamanho não informado";
  // Integer comparison, not a logarithm: log(1024^k) / log(1024) can land just below k.
  let index = 0;
  while (index < SIZE_UNITS.length - 1 && bytes >= 1024 ** (index + 1)) index += 1;
  return `${sizeFormat.format(bytes / 1024 ** index)} ${SIZE_UNITS[index]}`;
}

function localMidnight(day: Date, daysBack = 0): number {
  return new Date(day.getFullYear(), day.getMonth(), day.getDate() - daysBack).getTime();
}

export function formatRelativeTime(text: string, now: Date = new Date()): string {
  const time = Date.parse(text);
  if (Number.isNaN(time)) return "";
  const minutes = (now.getTime() - time) / 60_000;
  if (minutes < 1) return "agora há pouco";
  if (minutes < 60) return `há ${Math.floor(minutes)} min`;
  const clock = clockFormat.format(time);
  if (time >= localMidnight(now)) return `hoje às ${clock}`;
  if (time >= localMidnight(now, 1)) return `ontem às ${clock}`;
  return `em ${dayMonthFormat.format(time)}`;
}

export function formatRemainingTime(bytesLeft: number, bytesPerSecond: number): string | null {
  if (bytesLeft <= 0 || bytesPerSecond <= 0) return null;
  const minutes = Math.round(bytesLeft / bytesPerSecond / 60);
  if (minutes < 1) return "menos de 1 min";
  if (minutes < 60) return `cerca de ${minutes} min`;
  const rest = minutes % 60;
  return `cerca de ${Math.floor(minutes / 60)} h${rest ? ` ${rest} min` : ""}`;
}

/** Day/month/year, for the catalog's sync date. */
export function formatShortDate(text: string): string {
  const time = Date.parse(text);
  return Number.isNaN(time) ? "" : shortDateFormat.format(time);
}
