import { createElement, type FunctionComponent } from "preact";

/** Whether two records hold the same value under every key. */
export function sameFields<T extends object>(before: T, after: T): boolean {
  const keys = Object.keys(after) as (keyof T)[];
  return keys.length === Object.keys(before).length && keys.every((key) => before[key] === after[key]);
}

/** A component that is drawn again only when one of its props is no longer the same value. */
export function memo<P extends object>(component: FunctionComponent<P>): FunctionComponent<P> {
  // Called by the renderer with its component as `this`, like every function component.
  function Memo(this: { props: P; shouldComponentUpdate?: (next: P) => boolean }, props: P) {
    this.shouldComponentUpdate = (next) => !sameFields(this.props, next);
    return createElement(component, props);
  }
  return Memo;
}
