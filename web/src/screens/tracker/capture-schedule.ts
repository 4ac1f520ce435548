// When capture runs happen: one at once, then one after each jittered wait, never two at a time.
import { useEffect, useLayoutEffect, useRef } from 'react';
import type { Contract } from '../../lib/api/types';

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
  /** True while a run is under way. */
  isRunning(): boolean;
  /** One capture run; it settles when the run ends. */
  run(): Promise<void>;
}

/**
 * Starts the schedule: a run at once unless one is under way, and one armed timer. The timer's run
 * is awaited before the next wait is drawn, so each wait counts from the end of its run. Returns the
 * stop, which leaves a run under way to finish.
 */
export function scheduleCaptures(options: ScheduleOptions): () => void {
  let cancelled = false;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const arm = () => {
    timer = setTimeout(fire, captureDelayMs(options.intervalMs, options.offsetSeconds, options.random));
  };
  const fire = async () => {
    timer = undefined;
    if (cancelled) return;
    if (!options.isRunning()) {
      try {
        await options.run();
      } catch (error) {
        console.error('capture run failed', error);
      }
    }
    if (!cancelled) arm();
  };

  if (!options.isRunning()) void options.run().catch((error: unknown) => console.error('capture run failed', error));
  arm();

  return () => {
    cancelled = true;
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
}

/** The values whose change restarts the schedule, besides the session and the contract. */
export interface ScheduleInputs {
  activeSessionId: string | null;
  selectedContract: Contract | undefined;
  intervalMs: number;
  /** The configuration's raw field: its first arrival counts as a change, even as 0. */
  offsetSeconds: number | null | undefined;
  taskName: string;
  sessionStartedAt: string | null;
  /** The configuration's raw field: its first arrival counts as a change, even as false. */
  captureAllMonitors: boolean | null | undefined;
  weekKey: string;
  random: () => number;
  isRunning(): boolean;
  run(): Promise<void>;
}

/**
 * Keeps the schedule on while a session runs with a contract selected, and restarts it (a run at
 * once) whenever anything the run reads changes. An unchanged contract record keeps its identity
 * across fetches (the query cache shares unchanged structure), so it restarts nothing.
 */
export function useCaptureSchedule(inputs: ScheduleInputs): void {
  const latest = useRef(inputs);
  useLayoutEffect(() => {
    latest.current = inputs;
  });

  const {
    activeSessionId,
    selectedContract,
    intervalMs,
    offsetSeconds,
    taskName,
    sessionStartedAt,
    captureAllMonitors,
    weekKey,
  } = inputs;

  useEffect(() => {
    if (!activeSessionId || !selectedContract) return undefined;
    return scheduleCaptures({
      intervalMs,
      offsetSeconds: typeof offsetSeconds === 'number' && Number.isFinite(offsetSeconds) ? offsetSeconds : 0,
      random: () => latest.current.random(),
      isRunning: () => latest.current.isRunning(),
      run: () => latest.current.run(),
    });
  }, [
    activeSessionId,
    selectedContract,
    intervalMs,
    offsetSeconds,
    taskName,
    sessionStartedAt,
    captureAllMonitors,
    weekKey,
  ]);
}
