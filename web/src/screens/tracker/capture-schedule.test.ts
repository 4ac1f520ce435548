import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  captureDelayMs,
  reuploadPeriodMs,
  scheduleCaptures,
  useCaptureSchedule,
  type ScheduleInputs,
  type ScheduleOptions,
} from './capture-schedule';

/** A random source that hands out the given draws in turn. */
const draws = (...values: number[]) => {
  let index = 0;
  return () => values[index++ % values.length] ?? 0;
};

/** Runs that take `lengthMs` of fake time each; the start time of every run is kept. */
function fakeRuns(lengthMs = 0) {
  const starts: number[] = [];
  let running = false;
  return {
    starts,
    isRunning: () => running,
    run: () => {
      starts.push(Date.now());
      running = true;
      const end = () => {
        running = false;
      };
      if (lengthMs === 0) return Promise.resolve().then(end);
      return new Promise<void>((resolve) => setTimeout(() => resolve(end()), lengthMs));
    },
  };
}

/** A schedule on the fake clock that no earlier run precedes unless one is given. */
const schedule = (options: Omit<ScheduleOptions, 'clock' | 'lastRun'> & { lastRun?: ScheduleOptions['lastRun'] }) =>
  scheduleCaptures({ clock: () => Date.now(), lastRun: { endedAt: null }, ...options });

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('scheduleCaptures', () => {
  it.each<[string, number, number, number[], number[]]>([
    // what, interval, offset s, random draws, waits expected between the runs
    ['10 minutes, no offset', 600_000, 0, [0.3], [600_000, 600_000, 600_000]],
    ['10 minutes, 120 s offset, the lowest draw', 600_000, 120, [0], [480_000, 480_000]],
    ['10 minutes, 120 s offset, the middle draw', 600_000, 120, [0.5], [600_000, 600_000]],
    ['10 minutes, 120 s offset, near the top', 600_000, 120, [0.999], [719_760, 719_760]],
    ['1 minute, 90 s offset, negative draws', 60_000, 90, [0, 0.2, 0.49], [60_000, 60_000, 60_000]],
    ['1 minute, 90 s offset, positive draws', 60_000, 90, [0.75, 0.999], [105_000, 149_820]],
  ])('%s', async (_what, interval, offset, random, waits) => {
    const runs = fakeRuns();
    schedule({ intervalMs: interval, offsetSeconds: offset, random: draws(...random), ...runs });
    expect(runs.starts).toEqual([0]);
    await vi.advanceTimersByTimeAsync(waits.reduce((sum, wait) => sum + wait, 0));
    const gaps = runs.starts.slice(1).map((start, index) => start - runs.starts[index]!);
    expect(gaps).toEqual(waits);
  });

  it('keeps every wait within the offset either way, never under a minute', () => {
    const random = Math.random;
    for (let index = 0; index < 200; index += 1) {
      const wait = captureDelayMs(600_000, 120, random);
      expect(wait).toBeGreaterThanOrEqual(480_000);
      expect(wait).toBeLessThanOrEqual(720_000);
      expect(captureDelayMs(60_000, 90, random)).toBeGreaterThanOrEqual(60_000);
    }
  });

  it('counts each wait from the end of the run the timer started', async () => {
    const runs = fakeRuns(5_000);
    schedule({ intervalMs: 600_000, offsetSeconds: 0, random: draws(0), ...runs });
    await vi.advanceTimersByTimeAsync(1_300_000);
    // The first wait counts from the start, whatever the first run's length.
    expect(runs.starts).toEqual([0, 600_000, 1_205_000]);
  });

  it('never runs sooner than a minute after the end of the run before', async () => {
    // The first wait counts from the start; a run of 5 s moves the next one past it.
    const runs = fakeRuns(5_000);
    schedule({ intervalMs: 60_000, offsetSeconds: 0, random: draws(0), ...runs });
    await vi.advanceTimersByTimeAsync(140_000);
    expect(runs.starts).toEqual([0, 65_000, 130_000]);
  });

  it.each<[string, number | null, number[]]>([
    // what, end of the last run before the start at 20 s, starts expected
    ['no run before', null, [20_000, 620_000]],
    ['a run that ended 20 s before', 0, [60_000, 660_000]],
    ['a run that ended a minute before', -40_000, [20_000, 620_000]],
  ])('a start after %s', async (_what, endedAt, starts) => {
    await vi.advanceTimersByTimeAsync(20_000);
    const runs = fakeRuns();
    schedule({ intervalMs: 600_000, offsetSeconds: 0, random: draws(0), lastRun: { endedAt }, ...runs });
    await vi.advanceTimersByTimeAsync(660_000 - 20_000);
    expect(runs.starts).toEqual(starts);
  });

  it('starts no run while one is under way, and arms again from the firing', async () => {
    const runs = fakeRuns(700_000);
    schedule({ intervalMs: 600_000, offsetSeconds: 0, random: draws(0), ...runs });
    await vi.advanceTimersByTimeAsync(1_200_000);
    expect(runs.starts).toEqual([0, 1_200_000]);
  });

  it('stops: no further run, the run under way finishes', async () => {
    const runs = fakeRuns(10_000);
    const stop = schedule({ intervalMs: 600_000, offsetSeconds: 0, random: draws(0), ...runs });
    await vi.advanceTimersByTimeAsync(600_000);
    stop();
    await vi.advanceTimersByTimeAsync(5_000_000);
    expect(runs.starts).toEqual([0, 600_000]);
    expect(runs.isRunning()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    [1_800_000, 1_800_000],
    [300_000, 600_000],
  ])('re-upload period for an interval of %i ms is %i ms', (interval, period) => {
    expect(reuploadPeriodMs(interval)).toBe(period);
  });
});

describe('useCaptureSchedule restarts', () => {
  function mount(runLengthMs = 0, initial: Partial<ScheduleInputs> = {}) {
    const runs = fakeRuns(runLengthMs);
    const base: ScheduleInputs = {
      activeSessionId: 'ses_1',
      contractId: 12,
      intervalMs: 600_000,
      offsetSeconds: 0,
      captureAll: false,
      clock: () => Date.now(),
      random: draws(0.5),
      ...runs,
      ...initial,
    };
    const hook = renderHook((props: ScheduleInputs) => useCaptureSchedule(props), { initialProps: base });
    const change = (fields: Partial<ScheduleInputs>) => {
      Object.assign(base, fields);
      hook.rerender({ ...base });
    };
    return { runs, change, hook };
  }

  it.each<[string, Partial<ScheduleInputs>]>([
    ['another session', { activeSessionId: 'ses_2' }],
    ['another contract', { contractId: 14 }],
    ['another interval', { intervalMs: 300_000 }],
    ['another offset', { offsetSeconds: 30 }],
    ['all displays captured', { captureAll: true }],
  ])('%s: one restart, its run a minute after the last at the soonest', async (_what, fields) => {
    const { runs, change } = mount(2_000);
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    change(fields);
    change(fields);
    expect(runs.starts).toEqual([0]);
    await act(() => vi.advanceTimersByTimeAsync(62_000 - 20_000 - 1));
    expect(runs.starts).toEqual([0]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(runs.starts).toEqual([0, 62_000]);
    // Then one interval after that run's end, as ever.
    await act(() => vi.advanceTimersByTimeAsync(2_000 + 600_000));
    expect(runs.starts).toHaveLength(3);
  });

  it('a restart long after the last run runs at once', async () => {
    const { runs, change } = mount();
    await act(() => vi.advanceTimersByTimeAsync(300_000));
    change({ intervalMs: 900_000 });
    expect(runs.starts).toEqual([0, 300_000]);
  });

  it('a restart while a run is under way starts none and waits a whole interval', async () => {
    const { runs, change } = mount(30_000);
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    change({ intervalMs: 300_000 });
    await act(() => vi.advanceTimersByTimeAsync(310_000 - 10_000));
    expect(runs.starts).toEqual([0, 310_000]);
  });

  it('other renderings restart nothing', async () => {
    const { runs, change } = mount();
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    change({ random: draws(0.5), clock: () => Date.now() });
    await act(() => vi.advanceTimersByTimeAsync(600_000 - 1_000));
    expect(runs.starts).toEqual([0, 600_000]);
  });

  it('pauses while no contract or session is there, and runs at once when both are back', async () => {
    const { runs, change } = mount();
    change({ contractId: null });
    await act(() => vi.advanceTimersByTimeAsync(2_000_000));
    expect(runs.starts).toEqual([0]);
    change({ contractId: 12 });
    expect(runs.starts).toEqual([0, 2_000_000]);
    change({ activeSessionId: null });
    await act(() => vi.advanceTimersByTimeAsync(2_000_000));
    expect(runs.starts).toHaveLength(2);
  });

  it('stops with the screen', async () => {
    const { runs, hook } = mount();
    hook.unmount();
    await act(() => vi.advanceTimersByTimeAsync(2_000_000));
    expect(runs.starts).toEqual([0]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
