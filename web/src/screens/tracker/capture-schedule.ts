// When capture runs happen: one at once, then one after each jittered wait, never two at a time and never
// two within a minute, in any window; and the previous run they follow, which decides where each segment
// starts.
import { useEffect, useLayoutEffect, useRef } from 'react';
import { previousRunStore, type PreviousRun, type PreviousRunStore } from './previous-run';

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

/** The longest wait `captureDelayMs` can draw. */
export function longestDelayMs(intervalMs: number, offsetSeconds: number): number {
  return Math.max(SHORTEST_WAIT_MS, intervalMs + offsetSeconds * 1000);
}

export function reuploadPeriodMs(intervalMs: number): number {
  return Math.max(intervalMs, SHORTEST_REUPLOAD_PERIOD_MS);
}

/** Where a run's segment may start, after the previous run: two fields of the capture run's input. */
export interface SegmentBounds {
  /** No segment starts before the end of the last one, whichever session or window left it. */
  previousSegmentEnd: number | null;
  /** The end of this session's previous segment, where the next starts; none for its first run. */
  segmentStart: number | null;
}

/**
 * The bounds of a run of `sessionId` that starts at `now`. Its segment goes on from the session's previous
 * one only when no more than the longest wait (and a minute of timer slack) has passed since the last run
 * ended: a longer gap is a machine that slept or a clock that jumped, not time the session worked.
 */
export function segmentBounds(
  previous: PreviousRun | null,
  sessionId: string,
  now: number,
  longestWaitMs: number,
): SegmentBounds {
  const segmentEnd = previous?.segmentEnd ?? null;
  const chained = previous?.sessionId === sessionId && now - previous.endedAt <= longestWaitMs + SHORTEST_WAIT_MS;
  return { previousSegmentEnd: segmentEnd, segmentStart: chained ? segmentEnd : null };
}

/**
 * The record after a run of `sessionId` that ended at `now`, over the latest one. A run that left no
 * segment ends its session's chain: the time it could not capture goes into no segment, and the next
 * one reaches back one interval at most, as a session's first does.
 */
export function afterRun(
  latest: PreviousRun | null,
  sessionId: string,
  segmentEnd: number | null,
  now: number,
): PreviousRun {
  if (segmentEnd !== null) return { endedAt: now, segmentEnd, sessionId };
  const chain = latest?.sessionId ?? null;
  return { endedAt: now, segmentEnd: latest?.segmentEnd ?? null, sessionId: chain === sessionId ? null : chain };
}

export interface ScheduleOptions {
  sessionId: string;
  intervalMs: number;
  offsetSeconds: number;
  random: () => number;
  /** Wall clock, epoch milliseconds, as the previous run's record keeps it. */
  clock(): number;
  previousRun: PreviousRunStore;
  /** True while a run is under way. */
  isRunning(): boolean;
  /** One capture run; it settles with the end (epoch ms) of the segment it left, or null. */
  run(bounds: SegmentBounds): Promise<number | null>;
}

/**
 * Starts the schedule: a run at once unless one is under way or the last ended less than the shortest
 * wait ago (then the run comes when that wait is over), and one armed timer. The timer's run is awaited
 * before the next wait is drawn, so each wait counts from the end of its run. Each run is handed where
 * its segment may start and its end is recorded. Returns the stop, which leaves a run under way to finish.
 */
export function scheduleCaptures(options: ScheduleOptions): () => void {
  let cancelled = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const { previousRun, sessionId } = options;

  const arm = (delayMs = captureDelayMs(options.intervalMs, options.offsetSeconds, options.random)) => {
    timer = setTimeout(fire, delayMs);
  };
  /** What is left of the shortest wait since the last run ended; a run recorded after now says nothing. */
  const tooSoonBy = () => {
    const endedAt = previousRun.read()?.endedAt;
    const now = options.clock();
    return endedAt === undefined || endedAt > now ? 0 : endedAt + SHORTEST_WAIT_MS - now;
  };
  const runOnce = async () => {
    let segmentEnd: number | null = null;
    try {
      const longestWait = longestDelayMs(options.intervalMs, options.offsetSeconds);
      segmentEnd = await options.run(segmentBounds(previousRun.read(), sessionId, options.clock(), longestWait));
    } catch (error) {
      console.error('capture run failed', error);
    } finally {
      previousRun.write(afterRun(previousRun.read(), sessionId, segmentEnd, options.clock()));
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
  intervalMs: number;
  offsetSeconds: number;
  captureAll: boolean;
  /** Counts the person's returns to the session's contract from elsewhere; each one restarts. */
  returns: number;
  clock(): number;
  random(): number;
  isRunning(): boolean;
  /** One run, reading the screen's state as it stands when the run begins. */
  run(bounds: SegmentBounds): Promise<number | null>;
  previousRun?: PreviousRunStore;
}

/**
 * Keeps the schedule on while a session runs, whatever contract the screen shows, and restarts it when
 * the session, the interval, the offset or the capture of all displays changes, or when the person comes
 * back to the session's contract. What a run only reads (the contract's record and week figures, the
 * task, the week key) it reads at its start, so a change there restarts nothing. The previous run is
 * the stored record, so that no restart, remount or other window runs sooner than the shortest wait
 * after it.
 */
export function useCaptureSchedule(inputs: ScheduleInputs): void {
  const latest = useRef(inputs);
  useLayoutEffect(() => {
    latest.current = inputs;
  });

  const { activeSessionId, intervalMs, offsetSeconds, captureAll, returns } = inputs;
  const previousRun = inputs.previousRun ?? previousRunStore;

  useEffect(() => {
    if (!activeSessionId) return undefined;
    return scheduleCaptures({
      sessionId: activeSessionId,
      intervalMs,
      offsetSeconds,
      previousRun,
      clock: () => latest.current.clock(),
      random: () => latest.current.random(),
      isRunning: () => latest.current.isRunning(),
      run: (bounds) => latest.current.run(bounds),
    });
  }, [activeSessionId, intervalMs, offsetSeconds, captureAll, returns, previousRun]);
}
