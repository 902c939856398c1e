import assert from "node:assert/strict";
import { test } from "node:test";
import { formatBytes, formatCount, formatRelativeTime, formatRemainingTime, formatShortDate } from "../../src/formats";

test("formatCount groups thousands with dots", () => {
  for (const [value, expected] of [[0, "0"], [999, "999"], [1234, "1.234"], [1234567, "1.234.567"]] as const) {
    assert.equal(formatCount(value), expected);
  }
});

test("formatBytes picks the largest unit not above the value, one decimal at most", () => {
  const cases: [number | null, string][] = [
    [null, "Tamanho não informado"],
    [0, "0 B"],
    [1023, "1.023 B"],
    [1024, "1 KiB"],
    [1536, "1,5 KiB"],
    // Just under 1 MiB stays in KiB and rounds up to 1.024 of them.
    [1_048_575, "1.024 KiB"],
    [1_048_576, "1 MiB"],
    [8 * 1024 ** 3, "8 GiB"],
    [1024 ** 4, "1 TiB"],
    [5 * 1024 ** 5, "5.120 TiB"],
  ];
  for (const [bytes, expected] of cases) assert.equal(formatBytes(bytes), expected, String(bytes));
});

test("formatRelativeTime by minutes, then today, yesterday and older dates in local time", () => {
  const at = (day: number, hour: number, minute: number, second = 0) => new Date(2026, 2, day, hour, minute, second);
  const cases: [string, Date, string][] = [
    ["not a time", at(10, 12, 0), ""],
    ["", at(10, 12, 0), ""],
    [at(10, 12, 0, 30).toISOString(), at(10, 12, 0), "agora há pouco"],
    [at(10, 11, 59, 30).toISOString(), at(10, 12, 0), "agora há pouco"],
    [new Date(at(10, 12, 0).getTime() - 59.9 * 60_000).toISOString(), at(10, 12, 0), "há 59 min"],
    // Across midnight: twenty minutes ago is still counted in minutes, not as yesterday.
    [at(9, 23, 50).toISOString(), at(10, 0, 10), "há 20 min"],
    [at(10, 8, 5).toISOString(), at(10, 12, 0), "hoje às 08:05"],
    [at(10, 0, 0).toISOString(), at(10, 1, 30), "hoje às 00:00"],
    [at(9, 23, 59).toISOString(), at(10, 1, 0), "ontem às 23:59"],
    [at(9, 0, 0).toISOString(), at(10, 23, 0), "ontem às 00:00"],
    [at(8, 23, 59).toISOString(), at(10, 9, 0), "em 8 de mar."],
  ];
  for (const [text, now, expected] of cases) assert.equal(formatRelativeTime(text, now), expected, `${text} at ${now}`);
});

test("formatRemainingTime rounds to whole minutes and splits hours", () => {
  const cases: [number, number, string | null][] = [
    [0, 100, null],
    [100, 0, null],
    [-5, 100, null],
    [29, 1, "menos de 1 min"],
    [30 * 60, 1, "cerca de 30 min"],
    [90 * 60, 1, "cerca de 1 h 30 min"],
    [120 * 60, 1, "cerca de 2 h"],
  ];
  for (const [left, rate, expected] of cases) assert.equal(formatRemainingTime(left, rate), expected, `${left}/${rate}`);
});

test("formatShortDate writes day/month/year", () => {
  assert.equal(formatShortDate(new Date(2026, 0, 5, 12).toISOString()), "05/01/2026");
  assert.equal(formatShortDate("garbage"), "");
});
