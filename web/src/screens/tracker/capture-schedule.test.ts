import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  afterRun,
  captureDelayMs,
  reuploadPeriodMs,
  scheduleCaptures,
  segmentBounds,
  useCaptureSchedule,
  type ScheduleInputs,
  type ScheduleOptions,
  type SegmentBounds,
} from './capture-schedule';
import { localPreviousRun, parsePreviousRun, PREVIOUS_RUN_KEY, type PreviousRun } from './previous-run';

/** A random source that hands out the given draws in turn. */
const draws = (...values: number[]) => {
  let index = 0;
  return () => values[index++ % values.length] ?? 0;
};

/**
 * Runs that take `lengthMs` of fake time each, their segment ending as they end; the start time and
 * the bounds handed to every run are kept.
 */
function fakeRuns(lengthMs = 0) {
  const starts: number[] = [];
  const bounds: SegmentBounds[] = [];
  let running = false;
  return {
    starts,
    bounds,
    isRunning: () => running,
    run: (given: SegmentBounds) => {
      starts.push(Date.now());
      bounds.push(given);
      running = true;
      const end = () => {
        running = false;
        return Date.now();
      };
      if (lengthMs === 0) return Promise.resolve().then(end);
      return new Promise<number>((resolve) => setTimeout(() => resolve(end()), lengthMs));
    },
  };
}

/** A record of the previous run as a page of the program keeps it, in the local storage all share. */
const pageStore = () => localPreviousRun();
const stored = (run: PreviousRun | null) => {
  if (run) localStorage.setItem(PREVIOUS_RUN_KEY, JSON.stringify(run));
  return pageStore();
};

/** A schedule of session ses_1 on the fake clock that no earlier run precedes unless one is given. */
const schedule = (options: Omit<ScheduleOptions, 'clock' | 'previousRun' | 'sessionId'> & Partial<ScheduleOptions>) =>
  scheduleCaptures({ clock: () => Date.now(), previousRun: pageStore(), sessionId: 'ses_1', ...options });

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
  localStorage.clear();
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
    // The wall clock was set back: the record says nothing about the minute.
    ['a run recorded an hour ahead', 3_620_000, [20_000, 620_000]],
  ])('a start after %s', async (_what, endedAt, starts) => {
    await vi.advanceTimersByTimeAsync(20_000);
    const runs = fakeRuns();
    const previousRun = stored(endedAt === null ? null : { endedAt, segmentEnd: endedAt, sessionId: 'ses_0' });
    schedule({ intervalMs: 600_000, offsetSeconds: 0, random: draws(0), previousRun, ...runs });
    await vi.advanceTimersByTimeAsync(660_000 - 20_000);
    expect(runs.starts).toEqual(starts);
  });

  it.each<[string, string | null, PreviousRun | null]>([
    [
      'a record',
      '{"endedAt":5000,"segmentEnd":4000,"sessionId":"ses_1"}',
      { endedAt: 5000, segmentEnd: 4000, sessionId: 'ses_1' },
    ],
    ['none stored', null, null],
    ['a text that is no JSON', '{"endedAt":5000', null],
    ['a time as text', '{"endedAt":"5000","segmentEnd":null,"sessionId":null}', null],
    ['a session id as a number', '{"endedAt":5000,"segmentEnd":null,"sessionId":7}', null],
    ['a JSON null', 'null', null],
  ])('the stored previous run: %s', (_what, text, record) => {
    expect(parsePreviousRun(text)).toEqual(record);
  });

  it('a store that refuses writes still holds the run for its own page', () => {
    const refusing = localPreviousRun(() => {
      const storage = Object.create(localStorage) as Storage;
      storage.setItem = () => {
        throw new DOMException('quota', 'QuotaExceededError');
      };
      return storage;
    });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    refusing.write({ endedAt: 5000, segmentEnd: 4000, sessionId: 'ses_1' });
    expect(refusing.read()).toEqual({ endedAt: 5000, segmentEnd: 4000, sessionId: 'ses_1' });
    expect(localStorage.getItem(PREVIOUS_RUN_KEY)).toBeNull();
  });

  it.each<[string, number, boolean]>([
    // what, how long after the last run ended the next one starts, whether its segment goes on
    ['the longest wait', 720_000, true],
    ['the longest wait and a throttled timer’s minute', 780_000, true],
    ['a night asleep', 8 * 3_600_000, false],
  ])('a run %s after the one before', (_what, gapMs, chained) => {
    const previous = { endedAt: 1_000_000, segmentEnd: 990_000, sessionId: 'ses_1' };
    expect(segmentBounds(previous, 'ses_1', 1_000_000 + gapMs, 720_000)).toEqual({
      previousSegmentEnd: 990_000,
      segmentStart: chained ? 990_000 : null,
    });
  });

  it('a timer that fires after the machine slept starts no chain across the sleep', async () => {
    const runs = fakeRuns();
    schedule({ intervalMs: 600_000, offsetSeconds: 0, random: draws(0), ...runs });
    await vi.advanceTimersByTimeAsync(0);
    // Asleep for three hours: the wall clock jumps, the timer still has its wait to go.
    vi.setSystemTime(Date.now() + 3 * 3_600_000);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(runs.bounds).toEqual([
      { previousSegmentEnd: null, segmentStart: null },
      { previousSegmentEnd: 0, segmentStart: null },
    ]);
  });

  it('hands each run the end of the segment before, and its own session’s chain', async () => {
    vi.setSystemTime(100_000);
    const runs = fakeRuns(5_000);
    const previousRun = stored({ endedAt: 0, segmentEnd: 0, sessionId: 'ses_0' });
    schedule({ intervalMs: 600_000, offsetSeconds: 0, random: draws(0), previousRun, ...runs });
    await vi.advanceTimersByTimeAsync(1_300_000);
    expect(runs.bounds).toEqual([
      { previousSegmentEnd: 0, segmentStart: null },
      { previousSegmentEnd: 105_000, segmentStart: 105_000 },
      { previousSegmentEnd: 705_000, segmentStart: 705_000 },
    ]);
    expect(JSON.parse(localStorage.getItem(PREVIOUS_RUN_KEY) ?? 'null')).toEqual({
      endedAt: 1_310_000,
      segmentEnd: 1_310_000,
      sessionId: 'ses_1',
    });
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

  it.each<[string, PreviousRun | null, string, number | null, PreviousRun, SegmentBounds]>([
    // what, the latest record, the session of the run, the end of its segment (or none), the record
    // after the run at 700 s, and the bounds of the session's next run
    [
      'a first run',
      null,
      'ses_1',
      690_000,
      { endedAt: 700_000, segmentEnd: 690_000, sessionId: 'ses_1' },
      { previousSegmentEnd: 690_000, segmentStart: 690_000 },
    ],
    [
      'a run that left no segment ends its session’s chain',
      { endedAt: 100_000, segmentEnd: 90_000, sessionId: 'ses_1' },
      'ses_1',
      null,
      { endedAt: 700_000, segmentEnd: 90_000, sessionId: null },
      { previousSegmentEnd: 90_000, segmentStart: null },
    ],
    [
      'a run of another session that left none keeps the chain of the one before',
      { endedAt: 100_000, segmentEnd: 90_000, sessionId: 'ses_1' },
      'ses_2',
      null,
      { endedAt: 700_000, segmentEnd: 90_000, sessionId: 'ses_1' },
      { previousSegmentEnd: 90_000, segmentStart: null },
    ],
    [
      'a run of another session takes the chain over',
      { endedAt: 100_000, segmentEnd: 90_000, sessionId: 'ses_1' },
      'ses_2',
      690_000,
      { endedAt: 700_000, segmentEnd: 690_000, sessionId: 'ses_2' },
      { previousSegmentEnd: 690_000, segmentStart: 690_000 },
    ],
  ])('the previous run after %s', (_what, latest, sessionId, segmentEnd, record, next) => {
    const after = afterRun(latest, sessionId, segmentEnd, 700_000);
    expect(after).toEqual(record);
    expect(segmentBounds(after, sessionId, 700_000, 600_000)).toEqual(next);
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
      intervalMs: 600_000,
      offsetSeconds: 0,
      captureAll: false,
      returns: 0,
      previousRun: pageStore(),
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
    ['a return to the session’s contract', { returns: 1 }],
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

  it('pauses while no session runs, and runs at once when one starts', async () => {
    const { runs, change } = mount();
    change({ activeSessionId: null });
    await act(() => vi.advanceTimersByTimeAsync(2_000_000));
    expect(runs.starts).toEqual([0]);
    change({ activeSessionId: 'ses_2' });
    expect(runs.starts).toEqual([0, 2_000_000]);
  });

  it.each<[string, number, number]>([
    // what, when the screen comes back, when its first run starts (the last run ended at 5 s)
    ['a reload 25 s after the last run', 30_000, 65_000],
    ['a reload a minute after it', 65_000, 65_000],
  ])('%s: the next mount keeps the minute and the segment before', async (_what, remountAt, firstRun) => {
    const { hook } = mount(5_000);
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    hook.unmount();
    await act(() => vi.advanceTimersByTimeAsync(remountAt - 20_000));

    // A new page: the modules load afresh and the screen's state begins empty; the session is new.
    vi.resetModules();
    const fresh = await import('./capture-schedule');
    const again = fakeRuns(5_000);
    renderHook(() =>
      fresh.useCaptureSchedule({
        activeSessionId: 'ses_2',
        intervalMs: 600_000,
        offsetSeconds: 0,
        captureAll: false,
        returns: 0,
        clock: () => Date.now(),
        random: draws(0.5),
        ...again,
      }),
    );
    await act(() => vi.advanceTimersByTimeAsync(firstRun - remountAt));
    expect(again.starts).toEqual([firstRun]);
    // It reaches back to the end of the segment before, and no chain of another session carries it.
    expect(again.bounds).toEqual([{ previousSegmentEnd: 5_000, segmentStart: null }]);
  });

  it('stops with the screen', async () => {
    const { runs, hook } = mount();
    hook.unmount();
    await act(() => vi.advanceTimersByTimeAsync(2_000_000));
    expect(runs.starts).toEqual([0]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
