import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMemoryShell, type MemoryShell } from './test/memory-shell';
import { useTrackerState } from './use-tracker-state';

// The screen's own timers, on fake timers; the service is never asked (its queries stay idle).

let shell: MemoryShell;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(new Date(2026, 11, 14, 9, 0, 0));
  shell = installMemoryShell();
});
afterEach(() => {
  cleanup();
  shell.remove();
  vi.useRealTimers();
});

function mount(config?: object, onRender = () => {}) {
  const queryClient = new QueryClient({ defaultOptions: { queries: { enabled: false } } });
  if (config) queryClient.setQueryData(['config'], config);
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={queryClient}>{children}</QueryClientProvider>
  );
  return renderHook(
    () => {
      onRender();
      return useTrackerState({ env: { online: () => true } });
    },
    { wrapper },
  );
}

const count = (name: string) => shell.callsOf(name).length;
/** A re-upload pass reads the queue three times; the queue view once at mount and every 15 s. */
const passes = (elapsedMs: number) => (count('queue_snapshot') - (Math.floor(elapsedMs / 15_000) + 1)) / 3;

describe('useTrackerState timers', () => {
  it('refreshes the queue view, cleans up and re-uploads on their periods, and stops with the screen', async () => {
    const hook = mount();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect([count('queue_snapshot'), count('screen_permission'), count('queue_cleanup')]).toEqual([1, 1, 0]);

    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(count('queue_snapshot')).toBe(2);

    await act(() => vi.advanceTimersByTimeAsync(600_000 - 15_000));
    expect(shell.callsOf('queue_cleanup').map((call) => call.args)).toEqual([{ retentionMinutes: 60 }]);
    expect(passes(600_000)).toBe(1);

    hook.unmount();
    const calls = shell.calls.length;
    await act(() => vi.advanceTimersByTimeAsync(3_600_000));
    expect(shell.calls.length).toBe(calls);
  });

  it.each([
    [{ screenshot_interval_minutes: 30 }, 1_800_000],
    [{ screenshot_interval_minutes: 5 }, 600_000],
  ])('re-uploads every max(interval, 600 s): %o gives %i ms', async (config, period) => {
    mount(config);
    await act(() => vi.advanceTimersByTimeAsync(period - 1));
    expect(passes(period - 1)).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(passes(period)).toBe(1);
  });

  it('renders the screen again when the day turns, not at a tick or for an unchanged queue view', async () => {
    vi.setSystemTime(new Date(2026, 11, 14, 23, 59, 50));
    let renders = 0;
    mount(undefined, () => renders++);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    const settled = renders;
    await act(() => vi.advanceTimersByTimeAsync(8_000));
    expect(renders).toBe(settled);
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    const turned = renders;
    expect(turned).toBeGreaterThan(settled);
    // Past the queue view's read at 15 s, which answers what it answered before.
    await act(() => vi.advanceTimersByTimeAsync(6_000));
    expect(count('queue_snapshot')).toBe(2);
    expect(renders).toBe(turned);
  });

  it('follows the network: offline, then back online with one pass for two events', async () => {
    const hook = mount();
    await act(() => vi.advanceTimersByTimeAsync(0));
    act(() => window.dispatchEvent(new Event('offline')));
    expect(hook.result.current.isOnline).toBe(false);
    act(() => {
      window.dispatchEvent(new Event('online'));
      window.dispatchEvent(new Event('online'));
    });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(hook.result.current.isOnline).toBe(true);
    expect(passes(0)).toBe(1);
  });
});
