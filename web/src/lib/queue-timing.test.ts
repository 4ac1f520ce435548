import { describe, expect, it } from 'vitest';
import { clampSegmentDuration, isDeadAfterFailure, isDue, retryDelayMs } from './queue-timing';

const never = () => 0;
const almostOne = () => 0.999_999;

describe('queue timing', () => {
  it.each([
    [0, false],
    [3, false],
    [4, true],
    [9, true],
  ])('isDeadAfterFailure(%i) is %s', (attempts, expected) => {
    expect(isDeadAfterFailure(attempts)).toBe(expected);
  });

  it.each([
    [20_000, 600_000, 60_000],
    [900_000, 600_000, 600_000],
    [300_000, 600_000, 300_000],
    [0, 30_000, 30_000],
  ])('clampSegmentDuration(%i, %i) is %i', (duration, interval, expected) => {
    expect(clampSegmentDuration(duration, interval)).toBe(expected);
  });

  it.each([
    // attempts, lowest (r = 0), highest (r → 1)
    [-2, 5_000, 10_000],
    [0, 5_000, 10_000],
    [1, 10_000, 15_000],
    [4, 80_000, 85_000],
    [5, 160_000, 165_000],
    [6, 300_000, 300_000],
    [20, 300_000, 300_000],
  ])('retryDelayMs(%i) lies in [%i, %i]', (attempts, lowest, highest) => {
    expect(retryDelayMs(attempts, undefined, undefined, undefined, never)).toBe(lowest);
    expect(retryDelayMs(attempts, undefined, undefined, undefined, almostOne)).toBeCloseTo(highest, -1);
  });

  const now = 1_800_000_000_000;
  it.each([
    ['never attempted', 0, null, true],
    ['last attempt 0', 3, 0, true],
    ['4 s after the first try', 0, now - 4_000, false],
    ['10 s after the first try', 0, now - 10_000, true],
    ['299 s after 6 attempts', 6, now - 299_000, false],
    ['300 s after 6 attempts', 6, now - 300_000, true],
    ['last attempt 1 ms ahead (clock set back)', 4, now + 1, true],
    ['last attempt hours ahead', 0, now + 5 * 3_600_000, true],
  ])('isDue: %s', (_case, attempts, lastAttemptAt, expected) => {
    expect(isDue(attempts, lastAttemptAt, now, almostOne)).toBe(expected);
  });

  it('draws the delay afresh at every test', () => {
    const draws = [0, 0.9];
    const random = () => draws.shift() ?? 0;
    expect(isDue(0, now - 6_000, now, random)).toBe(true);
    expect(isDue(0, now - 6_000, now, random)).toBe(false);
  });
});
