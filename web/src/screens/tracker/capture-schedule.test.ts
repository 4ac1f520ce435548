import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Contract } from '../../lib/api/types';
import {
  captureDelayMs,
  reuploadPeriodMs,
  scheduleCaptures,
  useCaptureSchedule,
  type ScheduleInputs,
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
    scheduleCaptures({ intervalMs: interval, offsetSeconds: offset, random: draws(...random), ...runs });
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
    scheduleCaptures({ intervalMs: 600_000, offsetSeconds: 0, random: draws(0), ...runs });
    await vi.advanceTimersByTimeAsync(1_300_000);
    // The first wait counts from the start, whatever the first run's length.
    expect(runs.starts).toEqual([0, 600_000, 1_205_000]);
  });

  it('starts no run while one is under way, and arms again from the firing', async () => {
    const runs = fakeRuns(700_000);
    scheduleCaptures({ intervalMs: 600_000, offsetSeconds: 0, random: draws(0), ...runs });
    await vi.advanceTimersByTimeAsync(1_200_000);
    expect(runs.starts).toEqual([0, 1_200_000]);
  });

  it('stops: no further run, the run under way finishes', async () => {
    const runs = fakeRuns(10_000);
    const stop = scheduleCaptures({ intervalMs: 600_000, offsetSeconds: 0, random: draws(0), ...runs });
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
  const contract: Contract = { id: 12, project_title: 'تصميم الموقع', week_summary: { used_minutes: 10 } };

  function mount(runLengthMs = 0, initial: Partial<ScheduleInputs> = {}) {
    const runs = fakeRuns(runLengthMs);
    const base: ScheduleInputs = {
      activeSessionId: 'ses_1',
      selectedContract: contract,
      intervalMs: 600_000,
      offsetSeconds: undefined,
      taskName: '',
      sessionStartedAt: '2026-12-14T09:00:00.000Z',
      captureAllMonitors: undefined,
      weekKey: '2026-W50',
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

  it('typing five letters: the first starts a run, the others none, each re-arms the timer', async () => {
    const { runs, change } = mount(3_000);
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(runs.starts).toEqual([0]);

    for (const text of ['a', 'ab', 'abc', 'abcd', 'abcde']) {
      change({ taskName: text });
      await act(() => vi.advanceTimersByTimeAsync(500));
    }
    expect(runs.starts).toEqual([0, 60_000]);
    // The last letter came at 62,000 ms: the next run is one interval after it.
    await act(() => vi.advanceTimersByTimeAsync(62_000 + 600_000 - Date.now() - 1));
    expect(runs.starts).toHaveLength(2);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(runs.starts).toEqual([0, 60_000, 662_000]);
  });

  it.each<[string, Partial<ScheduleInputs>]>([
    ['the week turns at Monday 00:00', { weekKey: '2026-W51' }],
    ['the configuration arrives with its offset', { offsetSeconds: 0 }],
    ['the configuration arrives with capture_all_monitors false', { captureAllMonitors: false }],
    ['another interval', { intervalMs: 300_000 }],
    [
      'the contract record comes back changed',
      { selectedContract: { ...contract, week_summary: { used_minutes: 20 } } },
    ],
    ['another session start time', { sessionStartedAt: '2026-12-14T10:00:00.000Z' }],
  ])('%s: one restart with a run at once', async (_what, fields) => {
    const { runs, change } = mount();
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    change(fields);
    change(fields);
    expect(runs.starts).toEqual([0, 1_000]);
  });

  it('an unchanged contract record and other renderings restart nothing', async () => {
    const { runs, change } = mount();
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    change({ selectedContract: contract, random: draws(0.1) });
    expect(runs.starts).toEqual([0]);
  });

  it('pauses while no contract or session is there, and runs at once when both are back', async () => {
    const { runs, change } = mount();
    change({ selectedContract: undefined });
    await act(() => vi.advanceTimersByTimeAsync(2_000_000));
    expect(runs.starts).toEqual([0]);
    change({ selectedContract: contract });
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
