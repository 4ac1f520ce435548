// Shared set-up of the tracker's unit tests that run in Node's own environment (whose fetch, FormData
// and Blob work together): a bridge on a `window` global, local storage, and the client built against
// the local service.
import { installJsdomStorage, loadClient } from '../../../test/local-server';
import type { CaptureRunInput, CaptureRunOutput } from '../capture-cycle';

export async function prepareNodeClient(webBase: string) {
  if (typeof globalThis.window === 'undefined') {
    Object.defineProperty(globalThis, 'window', { value: globalThis, configurable: true });
  }
  await installJsdomStorage();
  localStorage.clear();
  const { sessionStore } = await loadClient(webBase);
  sessionStore.getState().setSession({ accessToken: 'tok', refreshToken: null, expiresAt: null, user: null });
}

/** Version-4 UUIDs in a known order: ...-000000000001, ...-000000000002, … */
export function uuidSequence() {
  let count = 0;
  return () => `00000000-0000-4000-8000-${String(++count).padStart(12, '0')}`;
}

export const RUN_END = Date.UTC(2026, 11, 14, 9, 30, 0);

export function captureInput(fields: Partial<CaptureRunInput> = {}): CaptureRunInput {
  return {
    contract: { id: 12, project_title: 'تصميم الموقع' },
    sessionId: 'ses_1',
    taskName: '  Design review  ',
    intervalMs: 600_000,
    captureAll: false,
    weekKey: '2026-W51',
    previousSegmentEnd: null,
    segmentStart: null,
    ...fields,
  };
}

/** Records what a run writes into the screen's state. */
export function captureOutput(options: { online?: () => boolean; now?: () => number; uuid?: () => string } = {}) {
  const writes = {
    pending: [] as boolean[],
    errors: [] as (string | null)[],
    permission: null as unknown,
    activity: null as unknown,
    previews: [] as Blob[],
    lastCaptureAt: null as string | null,
    refreshes: 0,
    stale: [] as [number, string][],
  };
  const output: CaptureRunOutput = {
    env: {
      now: options.now ?? (() => RUN_END),
      uuid: options.uuid ?? uuidSequence(),
      online: options.online ?? (() => true),
    },
    setCapturePending: (pending) => writes.pending.push(pending),
    setCaptureError: (message) => writes.errors.push(message),
    setScreenPermission: (permission) => (writes.permission = permission),
    setLastActivity: (snapshot) => (writes.activity = snapshot),
    setPreview: (png) => writes.previews.push(png),
    setLastCaptureAt: (time) => (writes.lastCaptureAt = time),
    refreshQueueView: async () => {
      writes.refreshes += 1;
    },
    markDiaryStale: (contractId, week) => writes.stale.push([contractId, week]),
  };
  return { writes, output, lastError: () => writes.errors.at(-1) ?? null };
}
