// The figures that move every second (the session clock, the capture progress). Each is read again at a
// shared one-second tick and only its own leaf renders again, and only when what it shows changed: the
// dashboard around it stays as it is, so a tick with nothing new to show costs no rendering at all.
import { useEffect, useLayoutEffect, useReducer, useRef } from 'react';
import { Bar } from './dashboard-parts';
import { CLOCK_TICK_MS } from './capture-schedule';

const listeners = new Set<() => void>();
let timer: ReturnType<typeof setInterval> | undefined;

/** One interval for every leaf on the page, so that all of them change in the same frame. */
function onTick(listener: () => void): () => void {
  listeners.add(listener);
  timer ??= setInterval(() => listeners.forEach((call) => call()), CLOCK_TICK_MS);
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0 && timer !== undefined) {
      clearInterval(timer);
      timer = undefined;
    }
  };
}

/** `read()` now, and again at each tick; renders again only when its value changes. */
export function useLiveValue<T>(read: () => T): T {
  const value = read();
  const latest = useRef({ read, value });
  useLayoutEffect(() => {
    latest.current = { read, value };
  });
  const [, rerender] = useReducer((count: number) => count + 1, 0);
  useEffect(
    () =>
      onTick(() => {
        if (!Object.is(latest.current.read(), latest.current.value)) rerender();
      }),
    [],
  );
  return value;
}

export function LiveText({ read }: { read: () => string }) {
  return <>{useLiveValue(read)}</>;
}

/** Steps of a percent without easing: an eased width keeps the page's frames coming (and, in software,
 *  every frosted panel within the blur's reach blurred again) for each step of the capture cycle. */
export function LiveBar({ read }: { read: () => number }) {
  return <Bar percent={useLiveValue(read)} glide={false} />;
}
