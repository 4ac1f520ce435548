// The re-upload pass over the upload queue, the queue view the screen shows, and the purge behind
// "حذف الكل". Network-class failures never count against an entry; other failures do, and the fifth
// counted failure sets the entry aside as a dead letter. What the service accepted is never sent again.
import { isNetworkFailure } from '../../lib/api-client';
import { uploadScreenshots } from '../../lib/api/upload-screenshots';
import { uploadSegments } from '../../lib/api/upload-segments';
import {
  cleanupQueue,
  fetchQueueSnapshot,
  isDeadAfterFailure,
  isDue,
  markAttempt,
  markUploaded,
  readCaptureFile,
  type QueueSnapshot,
} from '../../lib/native';
import type { TrackerEnv } from './tracker-env';

export const MISSING_SCREENSHOT_TEXT = 'تم تجاهل لقطة مفقودة من القرص.';
export const DEAD_SCREENSHOT_TEXT = 'إحدى اللقطات تالفة أو مفقودة وتم وضعها في حالة متوقفة.';
export const DEAD_LETTER_RETENTION_MINUTES = 1;

export const emptyQueueView = (): QueueSnapshot => ({ segments: [], screenshots: [] });

/** Reads the queue into the view; a failure leaves the view as it was. */
export async function refreshQueueView(setQueueView: (view: QueueSnapshot) => void): Promise<void> {
  try {
    setQueueView(await fetchQueueSnapshot());
  } catch (error) {
    console.error('queue snapshot failed', error);
  }
}

export interface ReuploadDeps {
  env: Pick<TrackerEnv, 'now' | 'random'>;
  setQueueView(view: QueueSnapshot): void;
  setCaptureError(message: string): void;
  /** Marks the diary of that contract and of today's week stale. */
  markDiaryStale(contractId: number): void;
}

/** Makes the screen's `reuploadQueue`: a start while a pass runs starts none. */
export function createReuploadQueue(deps: ReuploadDeps): () => Promise<void> {
  let running = false;
  // Entries the service accepted whose upload the queue did not take note of: a later pass only marks
  // them, it never sends them again.
  const accepted = new Set<string>();
  return async function reuploadQueue() {
    if (running) return;
    running = true;
    try {
      await reuploadPass(deps, accepted);
    } catch (error) {
      // Only a failed `markAttempt` gets here; the remaining entries wait for the next pass.
      console.error('reupload pass stopped', error);
    } finally {
      running = false;
    }
  };
}

async function reuploadPass(
  { env, setQueueView, setCaptureError, markDiaryStale }: ReuploadDeps,
  accepted: Set<string>,
): Promise<void> {
  let first: QueueSnapshot;
  try {
    first = await fetchQueueSnapshot();
  } catch (error) {
    console.error('failed loading queue', error);
    return;
  }
  setQueueView(first);
  const due = (row: { status: string; attempts: number; last_attempt_at: number | null }) =>
    row.status !== 'dead' && isDue(row.attempts, row.last_attempt_at, env.now(), env.random);

  for (const row of first.segments ?? []) {
    if (!due(row)) continue;
    const key = `segment ${row.local_uuid}`;
    try {
      if (!accepted.has(key)) {
        await uploadSegments(row.session_id, row.contract_id, [row]);
        accepted.add(key);
        markDiaryStale(row.contract_id);
      }
      await markUploaded('segment', row.local_uuid);
      accepted.delete(key);
    } catch (error) {
      console.error('reupload segment failed', error);
      if (isNetworkFailure(error) || accepted.has(key)) continue;
      await markAttempt('segment', row.local_uuid, isDeadAfterFailure(row.attempts));
    }
  }

  // Fresh, so that screenshots stored while the segments went out are seen; not shown.
  const second = await fetchQueueSnapshot().catch(() => first);

  for (const row of second.screenshots ?? []) {
    if (!due(row)) continue;
    const key = `screenshot ${row.local_uuid}`;
    try {
      if (!row.file_path) {
        // A placeholder: there is no file to send, ever.
        await markAttempt('screenshot', row.local_uuid, true);
        setCaptureError(MISSING_SCREENSHOT_TEXT);
        continue;
      }
      if (!accepted.has(key)) {
        const png = await readCaptureFile(row.file_path);
        await uploadScreenshots([{ metadata: row, png }]);
        accepted.add(key);
        markDiaryStale(row.contract_id);
      }
      await markUploaded('screenshot', row.local_uuid);
      accepted.delete(key);
    } catch (error) {
      console.error('reupload screenshot failed', error);
      if (isNetworkFailure(error) || accepted.has(key)) continue;
      const dead = isDeadAfterFailure(row.attempts);
      await markAttempt('screenshot', row.local_uuid, dead);
      if (dead) setCaptureError(DEAD_SCREENSHOT_TEXT);
    }
  }

  try {
    setQueueView(await fetchQueueSnapshot());
  } catch {
    // The view keeps the first snapshot.
  }
}

/** "حذف الكل": purge what went dead or uploaded more than a minute ago, then show the queue again. */
export async function clearDeadLetterQueue(refresh: () => Promise<void>, closeDialog: () => void): Promise<void> {
  try {
    await cleanupQueue(DEAD_LETTER_RETENTION_MINUTES);
  } catch (error) {
    // The dialog stays open with its lists.
    console.error('dead letter cleanup failed', error);
    return;
  }
  await refresh();
  closeDialog();
}
