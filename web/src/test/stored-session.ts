// The session record as local storage holds it, with its sealed tokens opened under the test run's key, and
// the wait for a store to have read it.
import { openText, SEALED_FIELDS, type SealedText } from '../lib/sealed-storage';
import { SESSION_STORAGE_KEY, type SessionStore } from '../lib/session-store';
import { testSessionKey } from './fake-shell';

export async function storedOpened(): Promise<{ state: Record<string, unknown>; version: number }> {
  const record = JSON.parse(localStorage.getItem(SESSION_STORAGE_KEY) ?? 'null') as {
    state: Record<string, unknown>;
    version: number;
  };
  const key = await testSessionKey;
  for (const field of SEALED_FIELDS) {
    const value = record.state[field];
    if (value !== null && value !== undefined) record.state[field] = await openText(key, field, value as SealedText);
  }
  return record;
}

/** Settles once the store has read its record. */
export function whenHydrated(store: SessionStore): Promise<void> {
  return new Promise((resolve) => {
    if (store.getState().hydrated) return resolve();
    const stop = store.subscribe((state) => {
      if (!state.hydrated) return;
      stop();
      resolve();
    });
  });
}
