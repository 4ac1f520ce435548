// The clocks, randomness and network state the tracker screen reads. Tests hand in their own so that
// fake timers and a chosen random source decide every wait and every identifier.
import { engineOnline } from '../../lib/network';

export interface TrackerEnv {
  /** Wall clock, epoch milliseconds. */
  now(): number;
  /** Monotonic clock, milliseconds; only differences between readings mean anything. */
  monotonic(): number;
  /** A uniform random number in [0, 1). */
  random(): number;
  /** A random version-4 UUID in text form. */
  uuid(): string;
  /** The browser engine's network state at this moment; true when it reports none. */
  online(): boolean;
}

export const browserEnv: TrackerEnv = {
  now: () => Date.now(),
  monotonic: () => performance.now(),
  random: () => Math.random(),
  uuid: () => crypto.randomUUID(),
  online: engineOnline,
};

export function trackerEnv(overrides: Partial<TrackerEnv> = {}): TrackerEnv {
  return { ...browserEnv, ...overrides };
}

/** ISO-8601 UTC text with milliseconds, as the service and the queue take times. */
export function isoTime(epochMs: number): string {
  return new Date(epochMs).toISOString();
}
