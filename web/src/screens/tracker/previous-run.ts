// The previous capture run, kept where the next tracker screen reads it: one record in local storage for
// every window and every mount, on the wall clock (a monotonic reading means nothing to another page).
// The schedule reads it as it stands whenever it needs it, so a reloaded screen or another window follows
// the last run of any of them, and writes it at the end of each run.
export const PREVIOUS_RUN_KEY = 'velkor-tracker-previous-run';

export interface PreviousRun {
  /** Epoch ms at the end of the last run: no run starts within the shortest wait after it. */
  endedAt: number;
  /** End (epoch ms) of the last segment a run sent or stored: no segment starts before it. */
  segmentEnd: number | null;
  /** The session whose last run left that segment: its next segment starts there. */
  sessionId: string | null;
}

export interface PreviousRunStore {
  read(): PreviousRun | null;
  write(run: PreviousRun): void;
}

const isTime = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

/** A stored text as a record; anything else (another program's text, a damaged one) as none. */
export function parsePreviousRun(text: string | null): PreviousRun | null {
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null) return null;
  const { endedAt, segmentEnd, sessionId } = value as Record<string, unknown>;
  if (!isTime(endedAt) || !(segmentEnd === null || isTime(segmentEnd))) return null;
  if (!(sessionId === null || typeof sessionId === 'string')) return null;
  return { endedAt, segmentEnd, sessionId };
}

/**
 * The store over a page's local storage. What could not be written is still held for this page, so a
 * storage that refuses writes costs only the other windows and the next page load.
 */
export function localPreviousRun(storage: () => Storage = () => localStorage): PreviousRunStore {
  let held: PreviousRun | null = null;
  return {
    read() {
      let stored: PreviousRun | null = null;
      try {
        stored = parsePreviousRun(storage().getItem(PREVIOUS_RUN_KEY));
      } catch {
        // No storage: what this page holds.
      }
      if (!stored) return held;
      return held && held.endedAt > stored.endedAt ? held : stored;
    },
    write(run) {
      held = run;
      try {
        storage().setItem(PREVIOUS_RUN_KEY, JSON.stringify(run));
      } catch (error) {
        console.warn('previous run not stored', error);
      }
    },
  };
}

/** The page's store: one for all the mounts of this page, over the storage all windows share. */
export const previousRunStore: PreviousRunStore = localPreviousRun();
