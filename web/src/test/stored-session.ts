// The session record as local storage holds it, with its sealed tokens opened under the test run's key.
import { openText, SEALED_FIELDS, type SealedText } from '../lib/sealed-storage';
import { SESSION_STORAGE_KEY } from '../lib/session-store';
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
