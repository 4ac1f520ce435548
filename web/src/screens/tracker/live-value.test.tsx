import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Bar } from './dashboard-parts';
import { LiveBar, useLiveValue } from './live-value';

// The leaves that show what moves every second: read at each tick, rendered again only on a change.

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

let source = { a: '0', b: '0' };
const renders = { a: 0, b: 0 };

function Leaf({ name }: { name: 'a' | 'b' }) {
  const value = useLiveValue(() => source[name]);
  renders[name]++;
  return <span data-testid={name}>{value}</span>;
}

describe('useLiveValue', () => {
  it('renders again only when the value read at a tick changed, all leaves on one timer', async () => {
    source = { a: '0', b: '0' };
    renders.a = renders.b = 0;
    const view = render(
      <>
        <Leaf name="a" />
        <Leaf name="b" />
      </>,
    );
    expect(vi.getTimerCount()).toBe(1);

    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(renders).toEqual({ a: 1, b: 1 });

    source = { a: '1', b: '0' };
    await act(() => vi.advanceTimersByTimeAsync(999));
    expect(screen.getByTestId('a').textContent).toBe('0');
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByTestId('a').textContent).toBe('1');
    expect(renders).toEqual({ a: 2, b: 1 });

    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});

// A bar that changes at every step of the capture cycle must not ease its width: each eased step keeps
// the page drawing frames for its duration. Bars that change now and then keep their easing.
describe('the easing of a bar', () => {
  it.each([
    ['a bar of figures that change now and then', <Bar percent={40} />, true],
    ['the live bar of the capture cycle', <LiveBar read={() => 40} />, false],
  ])('%s', (_name, bar, eased) => {
    const { container } = render(bar);
    const fill = container.querySelector<HTMLElement>('span > span');
    expect(fill?.style.width).toBe('40%');
    expect(fill?.classList.contains('transition-all')).toBe(eased);
  });
});
