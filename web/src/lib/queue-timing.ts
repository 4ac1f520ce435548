// Timing rules of the upload queue, shared by the capture cycle and the re-upload pass. Times in ms.

export const MAX_ATTEMPTS = 5;
export const MIN_SEGMENT_MS = 60_000;

/** True when the failure being recorded now is the one that makes the record dead. */
export function isDeadAfterFailure(attempts: number, maxAttempts = MAX_ATTEMPTS): boolean {
  return attempts + 1 >= maxAttempts;
}

/** A segment lasts at least one minute and at most one capture interval. */
export function clampSegmentDuration(durationMs: number, intervalMs: number): number {
  return Math.min(intervalMs, Math.max(MIN_SEGMENT_MS, durationMs));
}

/** Exponential back-off with jitter: base × 2^attempts, capped, plus up to `jitter` ms, capped again. */
export function retryDelayMs(
  attempts: number,
  base = 5_000,
  jitter = 5_000,
  cap = 300_000,
  random: () => number = Math.random,
): number {
  return Math.min(cap, Math.min(cap, base * 2 ** Math.max(0, attempts)) + random() * jitter);
}

/**
 * Whether a queued record may be sent again; the delay is drawn afresh at every test. A last attempt
 * after now (the clock was set back) tells nothing about how long ago it was, so the record is due.
 */
export function isDue(
  attempts: number,
  lastAttemptAt: number | null | undefined,
  now: number = Date.now(),
  random: () => number = Math.random,
): boolean {
  if (!lastAttemptAt || lastAttemptAt > now) return true;
  return now - lastAttemptAt >= retryDelayMs(attempts, undefined, undefined, undefined, random);
}
