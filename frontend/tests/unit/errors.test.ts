import assert from "node:assert/strict";
import { test } from "node:test";
import { GENERIC_ERROR_MESSAGE, normalizeError } from "../../src/errors";

test("normalizeError keeps a well-formed record and turns everything else into UNEXPECTED_ERROR", () => {
  const generic = { code: "UNEXPECTED_ERROR", message: GENERIC_ERROR_MESSAGE };
  const cases: [unknown, { code: string; message: string }][] = [
    [{ code: "ACCESS_DENIED", message: "Negado.", detail: 7 }, { code: "ACCESS_DENIED", message: "Negado." }],
    [{ code: "", message: "" }, { code: "", message: "" }],
    [{ code: 404, message: "Não achado." }, generic],
    [{ code: "X" }, generic],
    [new Error("quebrou"), { code: "UNEXPECTED_ERROR", message: "quebrou" }],
    [new TypeError(""), { code: "UNEXPECTED_ERROR", message: "" }],
    ["Command plugin:window|close not allowed by ACL", generic],
    [undefined, generic],
    [null, generic],
    [42, generic],
  ];
  for (const [value, expected] of cases) assert.deepEqual(normalizeError(value), expected, String(value));
});

test("an Error that also carries code and message strings is taken as a record", () => {
  const error = Object.assign(new Error("texto"), { code: "DOWNLOAD_CANCELED" });
  assert.deepEqual(normalizeError(error), { code: "DOWNLOAD_CANCELED", message: "texto" });
});
