import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMemoryShell, type MemoryShell } from './test/memory-shell';
import { uuidSequence } from './test/harness';
import { useCaptureRuns, type CaptureRunsInputs } from './use-capture-runs';

// The segments one session leaves, over many runs of the real schedule and capture cycle, offline (so
// that the queue keeps every segment as it was made), on fake timers. After its segment's end a run
// still takes the time of its "upload" (here the queue view's refresh that ends an offline run).

let shell: MemoryShell;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(new Date(2026, 11, 14, 9, 0, 0));
  localStorage.clear();
  shell = installMemoryShell();
  URL.createObjectURL = () => 'blob:preview';
  URL.revokeObjectURL = () => undefined;
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  shell.remove();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const draws = (...values: number[]) => {
  let index = 0;
  return () => values[index++ % values.length] ?? 0;
};

interface Row {
  intervalMs: number;
  offsetSeconds: number;
  draws: number[];
  /** How long a run goes on after its segment's end. */
  uploadMs: number;
  /** The capture of this run (counted from 1) fails: its placeholder stands for its segment. */
  failing?: number;
  /** The person comes back to the session's contract at this moment: a restart with a run at once. */
  comeBackAtMs?: number;
}

describe('the segments of one session', () => {
  it.each<[string, Row]>([
    ['10 minutes, no offset, instant uploads', { intervalMs: 600_000, offsetSeconds: 0, draws: [0.5], uploadMs: 0 }],
    [
      '10 minutes, 2 minutes offset, late draws, 40 s uploads',
      { intervalMs: 600_000, offsetSeconds: 120, draws: [0.9], uploadMs: 40_000 },
    ],
    [
      '10 minutes, 2 minutes offset, early draws, 3-minute uploads',
      { intervalMs: 600_000, offsetSeconds: 120, draws: [0, 0.25], uploadMs: 180_000 },
    ],
    [
      '1 minute, 90 s offset, draws below and above, 20 s uploads',
      { intervalMs: 60_000, offsetSeconds: 90, draws: [0, 0.9, 0.3], uploadMs: 20_000 },
    ],
    [
      'a failed capture in the second run',
      { intervalMs: 600_000, offsetSeconds: 120, draws: [0.9], uploadMs: 30_000, failing: 2 },
    ],
    [
      'a restart by a return to the contract',
      { intervalMs: 600_000, offsetSeconds: 120, draws: [0.9], uploadMs: 30_000, comeBackAtMs: 900_000 },
    ],
  ])('%s: each starts where the one before ended', async (_what, row) => {
    if (row.failing) shell.fail('capture_screenshot', 'capture failed', 1, row.failing - 1);
    const inputs: CaptureRunsInputs = {
      env: {
        now: () => Date.now(),
        monotonic: () => Date.now(),
        random: draws(...row.draws),
        uuid: uuidSequence(),
        online: () => false,
      },
      session: { id: 'ses_1', contract: { id: 12, project_title: 'تصميم الموقع' } },
      taskName: 'Design review',
      intervalMs: row.intervalMs,
      captureAll: false,
      offsetSeconds: row.offsetSeconds,
      weekKey: '2026-W51',
      returns: 0,
      setCaptureError: () => undefined,
      refreshQueueView: () =>
        row.uploadMs === 0 ? Promise.resolve() : new Promise((resolve) => setTimeout(resolve, row.uploadMs)),
      markDiaryStale: () => undefined,
    };
    const hook = renderHook((props: CaptureRunsInputs) => useCaptureRuns(props), { initialProps: inputs });
    const longestCycle = row.intervalMs + row.offsetSeconds * 1000 + row.uploadMs;
    if (row.comeBackAtMs) {
      await act(() => vi.advanceTimersByTimeAsync(row.comeBackAtMs!));
      hook.rerender({ ...inputs, returns: 1 });
    }
    await act(() => vi.advanceTimersByTimeAsync(5 * longestCycle));
    await act(() => vi.advanceTimersByTimeAsync(row.uploadMs));

    const segments = shell.segments.map((segment) => ({
      start: Date.parse(segment.started_at),
      end: Date.parse(segment.ended_at),
      seconds: segment.duration_seconds,
    }));
    expect(segments.length).toBeGreaterThanOrEqual(4);
    // The first reaches back one interval, as the activity window is longer.
    expect([segments[0]!.end - segments[0]!.start, segments[0]!.seconds * 1000]).toEqual([
      row.intervalMs,
      row.intervalMs,
    ]);
    segments.slice(1).forEach((segment, index) => expect(segment.start).toBe(segments[index]!.end));
    const total = segments.reduce((sum, segment) => sum + segment.seconds, 0);
    expect(total * 1000).toBe(segments.at(-1)!.end - segments[0]!.start);
    if (row.failing) expect(shell.screenshots[row.failing - 1]?.file_path).toBe('');
  });
});
