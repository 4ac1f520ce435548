// When capture runs happen: one at once, then one after each jittered wait, never two at a time and never
// two within a minute.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';

export const SHORTEST_WAIT_MS = 60_000;
export const CLOCK_TICK_MS = 1_000;
export const QUEUE_VIEW_MS = 15_000;
export const CLEANUP_PERIOD_MS = 600_000;
export const CLEANUP_RETENTION_MINUTES = 60;
export const SHORTEST_REUPLOAD_PERIOD_MS = 600_000;

/** One interval moved by up to the offset either way: max(60000, interval + o(2r − 1)). */
export function captureDelayMs(intervalMs: number, offsetSeconds: number, random: () => number): number {
  const offsetMs = offsetSeconds * 1000;
  const jitter = offsetMs === 0 ? 0 : offsetMs * (2 * random() - 1);
  return Math.max(SHORTEST_WAIT_MS, intervalMs + jitter);
}

export function reuploadPeriodMs(intervalMs: number): number {
  return Math.max(intervalMs, SHORTEST_REUPLOAD_PERIOD_MS);
}

export interface ScheduleOptions {
  intervalMs: number;
  offsetSeconds: number;
  random: () => number;
  /** Monotonic clock, milliseconds. */
  clock(): number;
  /** When the last run ended, on `clock`, whichever schedule started it; each run's end is written here. */
  lastRun: { endedAt: number | null };
  /** True while a run is under way. */
  isRunning(): boolean;
  /** One capture run; it settles when the run ends. */
  run(): Promise<unknown>;
}

/**
 * Starts the schedule: a run at once unless one is under way or the last ended less than the shortest
 * wait ago (then the run comes when that wait is over), and one armed timer. The timer's run is awaited
 * before the next wait is drawn, so each wait counts from the end of its run. Returns the stop, which
 * leaves a run under way to finish.
 */
export function scheduleCaptures(options: ScheduleOptions): () => void {
  let cancelled = false;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const arm = (delayMs = captureDelayMs(options.intervalMs, options.offsetSeconds, options.random)) => {
    timer = setTimeout(fire, delayMs);
  };
  /** What is left of the shortest wait since the last run ended. */
  const tooSoonBy = () => {
    const endedAt = options.lastRun.endedAt;
    return endedAt === null ? 0 : endedAt + SHORTEST_WAIT_MS - options.clock();
  };
  const runOnce = async () => {
    try {
      await options.run();
    } catch (error) {
      console.error('capture run failed', error);
    } finally {
      options.lastRun.endedAt = options.clock();
    }
  };
  async function fire() {
    timer = undefined;
    if (cancelled) return;
    if (options.isRunning()) return arm();
    const remaining = tooSoonBy();
    if (remaining > 0) return arm(remaining);
    await runOnce();
    if (!cancelled) arm();
  }

  const remaining = options.isRunning() ? 0 : tooSoonBy();
  if (remaining > 0) arm(remaining);
  else {
    if (!options.isRunning()) void runOnce();
    arm();
  }

  return () => {
    cancelled = true;
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
}

/** What the schedule depends on: a change of any of these restarts it, and nothing else does. */
export interface ScheduleInputs {
  activeSessionId: string | null;
  /** The selected contract's id, while the contract list holds it. */
  contractId: number | null;
  intervalMs: number;
  offsetSeconds: number;
  captureAll: boolean;
  clock(): number;
  random(): number;
  isRunning(): boolean;
  /** One run, reading the screen's state as it stands when the run begins. */
  run(): Promise<unknown>;
}

/**
 * Keeps the schedule on while a session runs with a contract selected, and restarts it when the
 * session, the contract, the interval, the offset or the capture of all displays changes. What a run
 * only reads (the contract's record and week figures, the task, the week key) it reads at its start,
 * so a change there restarts nothing. The end of the last run outlives restarts, so that a restart
 * never runs sooner than the shortest wait after it.
 */
export function useCaptureSchedule(inputs: ScheduleInputs): void {
  const latest = useRef(inputs);
  useLayoutEffect(() => {
    latest.current = inputs;
  });
  const [lastRun] = useState(() => ({ endedAt: null as number | null }));

  const { activeSessionId, contractId, intervalMs, offsetSeconds, captureAll } = inputs;

  useEffect(() => {
    if (!activeSessionId || contractId === null) return undefined;
    return scheduleCaptures({
      intervalMs,
      offsetSeconds,
      lastRun,
      clock: () => latest.current.clock(),
      random: () => latest.current.random(),
      isRunning: () => latest.current.isRunning(),
      run: () => latest.current.run(),
    });
  }, [activeSessionId, contractId, intervalMs, offsetSeconds, captureAll, lastRun]);
}
