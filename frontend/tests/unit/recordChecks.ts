// Run-time checks of JSON values, each typed by the page's type it stands for. A check's type is exact
// (invariant), so a shape that does not list every member of the page's type, or an enumeration that
// misses or adds a text, does not compile; the check itself then fails on any member the value lacks or
// adds, so the native side's records and the page's types must name the same members.
import assert from "node:assert/strict";

export type Check<T> = ((value: unknown, at: string) => void) & { readonly exactly?: (value: T) => T };

/** One check per member of T, optional members included (the native side writes every member). */
export type Shape<T> = { [K in keyof T]-?: Check<Exclude<T[K], undefined>> };

const check = <T>(body: (value: unknown, at: string) => void): Check<T> => body;

const typed = <T>(kind: "string" | "number" | "boolean") =>
  check<T>((value, at) => assert.equal(typeof value, kind, `${at}: ${JSON.stringify(value)} is not a ${kind}`));

export const text = typed<string>("string");
export const number = typed<number>("number");
export const boolean = typed<boolean>("boolean");

export const nullable = <T>(inner: Check<T>) =>
  check<T | null>((value, at) => {
    if (value !== null) inner(value, at);
  });

export const list = <T>(item: Check<T>) =>
  check<T[]>((value, at) => {
    assert.ok(Array.isArray(value), `${at} is not a list`);
    value.forEach((each, index) => item(each, `${at}[${index}]`));
  });

function members(value: unknown, at: string): Record<string, unknown> {
  assert.ok(typeof value === "object" && value !== null && !Array.isArray(value), `${at} is not an object`);
  return value as Record<string, unknown>;
}

export const dictionary = <T>(item: Check<T>) =>
  check<Record<string, T>>((value, at) => {
    for (const [key, each] of Object.entries(members(value, at))) item(each, `${at}.${key}`);
  });

/** An enumeration: `texts` names each text of T once. */
export function oneOf<T extends string>(texts: { [K in T]: true }): Check<T> & { texts: string[] } {
  const known = Object.keys(texts);
  return Object.assign(
    check<T>((value, at) => assert.ok(known.includes(value as string), `${at}: ${JSON.stringify(value)} is not one of ${known}`)),
    { texts: known },
  );
}

/**
 * A record whose members are exactly those of `shape` and of `unread`: members the native side writes
 * and the page does not use are named there, so that renaming one of them fails too.
 */
export const record = <T>(shape: Shape<T>, unread: string[] = []) =>
  check<T>((value, at) => {
    const object = members(value, at);
    assert.deepEqual(Object.keys(object).sort(), [...Object.keys(shape), ...unread].sort(), `the members of ${at}`);
    for (const [key, inner] of Object.entries(shape) as [string, Check<unknown>][]) inner(object[key], `${at}.${key}`);
  });

type Tagged = { type: string };
type Cases<T extends Tagged> = { [K in T["type"]]: Shape<Omit<Extract<T, { type: K }>, "type">> };

/** A variant told apart by its member `type`: one shape per alternative, without `type` itself. */
export function tagged<T extends Tagged>(cases: Cases<T>): Check<T> & { texts: string[] } {
  const known = Object.keys(cases);
  return Object.assign(
    check<T>((value, at) => {
      const { type, ...rest } = members(value, at);
      assert.ok(known.includes(type as string), `${at}.type: ${JSON.stringify(type)} is not one of ${known}`);
      record(cases[type as T["type"]] as Shape<object>)(rest, `${at}(${type as string})`);
    }),
    { texts: known },
  );
}
