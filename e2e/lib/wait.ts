// Waiting without fixed sleeps: a condition is checked again after each short pause until it holds or
// its deadline passes; the failure says what was awaited and what was last seen.

import { setTimeout as pause } from "node:timers/promises";

export interface WaitOptions {
  timeoutMs?: number;
  intervalMs?: number;
}

export class WaitTimeout extends Error {
  override name = "WaitTimeout";
}

// Thrown by a check when waiting longer cannot help (the program has ended): ends the wait at once.
export class GiveUp extends Error {
  override name = "GiveUp";
}

// Resolves with the first value of `check` that is neither undefined, null nor false. A check that
// throws counts as "not yet" (but for GiveUp); its last error is reported at the deadline.
export async function waitFor<T>(
  what: string,
  check: () => Promise<T | undefined | null | false> | T | undefined | null | false,
  { timeoutMs = 15_000, intervalMs = 50 }: WaitOptions = {},
): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  let last: unknown = undefined;
  for (;;) {
    try {
      const value = await check();
      if (value !== undefined && value !== null && value !== false) return value;
      last = value;
    } catch (error) {
      if (error instanceof GiveUp) throw error;
      last = error;
    }
    if (Date.now() >= deadline) {
      const seen = last instanceof Error ? last.message : JSON.stringify(last);
      throw new WaitTimeout(`timed out after ${timeoutMs} ms waiting for ${what} (last seen: ${seen})`);
    }
    await pause(intervalMs);
  }
}

// Races a promise against a deadline.
export async function within<T>(what: string, promise: Promise<T>, timeoutMs: number): Promise<T> {
  let timer: NodeJS.Timeout | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new WaitTimeout(`timed out after ${timeoutMs} ms waiting for ${what}`)), timeoutMs);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}
