// One capture run: the time since the previous run becomes one segment with the screenshots of this
// moment, sent to the service at once or, offline or when the service gives no answer, stored in the
// upload queue as they are. When any other step fails, a placeholder goes into the queue instead, so
// that no run passes without a trace there. The run's outcome decides which of its files stay.
import type { Contract } from '../../lib/api/types';
import { uploadScreenshots, type ScreenshotUpload } from '../../lib/api/upload-screenshots';
import { uploadSegments, type SegmentUploadInput } from '../../lib/api/upload-segments';
import {
  captureScreenshot,
  checkScreenPermission,
  clampSegmentDuration,
  deleteCapture,
  enqueueScreenshot,
  enqueueSegment,
  fetchActivitySnapshot,
  notifyCaptureReady,
  readCaptureFile,
  type ActivitySnapshot,
  type EnqueueScreenshotPayload,
  type EnqueueSegmentPayload,
  type ScreenPermission,
} from '../../lib/native';
import { isErrorObject, isNetworkFailure } from '../../lib/service-failure';
import { isoTime, type TrackerEnv } from './tracker-env';

export const NO_CONTRACT_TEXT = 'اختر عقداً قبل التقاط لقطة.';
export const NO_SESSION_TEXT = 'ابدأ جلسة التتبع قبل التقاط لقطة.';
export const NO_PERMISSION_TEXT = 'يحتاج التطبيق إلى إذن تسجيل الشاشة من النظام قبل الالتقاط.';
export const UNSUPPORTED_TEXT = 'التقاط الشاشة غير مدعوم على هذا النظام.';
export const BLOCKED_TEXT = 'تم حظر التقاط الشاشة. يرجى منح صلاحية Screen Recording من إعدادات النظام أولاً.';
export const NO_CAPTURE_TEXT = 'تعذر التقاط الشاشة. تحقق من الصلاحيات والاتصال بالشاشة.';
export const NATIVE_FAILURE_TEXT = 'فشل التقاط/رفع اللقطة';
export const LOW_ACTIVITY_BELOW = 20;

/** What a run reads, as it stands when the run begins. */
export interface CaptureRunInput {
  contract: Contract | undefined;
  sessionId: string | null;
  taskName: string;
  intervalMs: number;
  captureAll: boolean;
  weekKey: string;
  /** End (epoch ms) of the segment an earlier run sent or stored; no segment starts before it. */
  previousSegmentEnd: number | null;
  /** End (epoch ms) of this session's previous segment: the segment starts there, however long ago. */
  segmentStart: number | null;
}

/** Where a run writes its results, and the clock it reads. */
export interface CaptureRunOutput {
  env: Pick<TrackerEnv, 'now' | 'uuid' | 'online'>;
  setCapturePending(pending: boolean): void;
  setCaptureError(message: string | null): void;
  setScreenPermission(permission: ScreenPermission): void;
  setLastActivity(snapshot: ActivitySnapshot): void;
  /** Shows the run's first capture; the previous preview is released. */
  setPreview(png: Blob): void;
  setLastCaptureAt(time: string): void;
  refreshQueueView(): Promise<void>;
  markDiaryStale(contractId: number, weekKey: string): void;
}

/**
 * How a run ended: `sent` (the service has the run), `queued` (the queue holds the run's own records),
 * `placeholder` (a failed run, stored as a placeholder), `none` (nothing stored or sent).
 */
export type CaptureRunKind = 'sent' | 'queued' | 'placeholder' | 'none';

export interface CaptureRunOutcome {
  kind: CaptureRunKind;
  /** End (epoch ms) of the segment the run sent or stored; null when it left none. */
  segmentEnd: number | null;
}

/** What one run has left behind so far. */
interface RunTrace {
  kind: CaptureRunKind;
  /** The capture files the run wrote. */
  files: string[];
  /** Those that a row the run stored names: they wait for the re-upload. */
  stored: Set<string>;
  /** The run's segment once the service accepted it or the queue holds it: never sent or stored twice. */
  segment: { uuid: string; endMs: number } | null;
}

/**
 * The files a run deletes as it ends: none when it is queued (its rows name them all); otherwise every
 * file that no row it stored names (sent, all of them). The queue keeps any that another row names.
 */
function filesToDelete(trace: RunTrace): string[] {
  if (trace.kind === 'queued') return [];
  return trace.files.filter((path) => !trace.stored.has(path));
}

/**
 * The message a failed run shows. Error objects (the service's failures and the screen's own) are
 * sorted by the words they hold; a bare text, as every native command fails with, gets one fixed text.
 */
export function captureFailureMessage(failure: unknown): string {
  if (!isErrorObject(failure)) return NATIVE_FAILURE_TEXT;
  const message = failure.message;
  const lower = message.toLowerCase();
  const has = (...words: string[]) => words.some((word) => lower.includes(word));
  if (has('permission', 'صلاحية')) return `خطأ في الصلاحيات: ${message}`;
  if (has('disk', 'قرص')) return `خطأ في التخزين (القرص ممتلئ؟): ${message}`;
  if (has('network', 'fetch', 'timeout')) return `خطأ في الشبكة: ${message}`;
  if (has('corrupt', 'تالف')) return `ملف تالف: ${message}`;
  return message;
}

function memoOf(taskName: string): string | null {
  return taskName.trim() || null;
}

function titleOf(contract: Contract): string {
  return contract.project_title || 'عقد';
}

/** Runs once; every outcome ends inside the run, so it never rejects. */
export async function runCaptureCycle(input: CaptureRunInput, output: CaptureRunOutput): Promise<CaptureRunOutcome> {
  const { contract, sessionId } = input;
  if (!contract) {
    output.setCaptureError(NO_CONTRACT_TEXT);
    return { kind: 'none', segmentEnd: null };
  }
  if (!sessionId) {
    output.setCaptureError(NO_SESSION_TEXT);
    return { kind: 'none', segmentEnd: null };
  }
  output.setCapturePending(true);
  output.setCaptureError(null);
  const trace: RunTrace = { kind: 'none', files: [], stored: new Set(), segment: null };
  try {
    await capture(input, contract, sessionId, output, trace);
  } catch (failure) {
    await storePlaceholder(input, contract, sessionId, failure, output, trace);
  } finally {
    // Deletions the queue refuses (another row names the file) or that fail change nothing here.
    await Promise.all(filesToDelete(trace).map((path) => deleteCapture(path).catch(() => undefined)));
    output.setCapturePending(false);
  }
  return { kind: trace.kind, segmentEnd: trace.segment?.endMs ?? null };
}

/**
 * The start of a segment that ends at `endMs`: where the session's previous one ended, else `durationMs`
 * before the end but never before the previous segment's end.
 */
function segmentStart(endMs: number, durationMs: number, input: CaptureRunInput): number {
  // A start or floor after the end means the clock was set back; it then says nothing.
  const { segmentStart: start, previousSegmentEnd: floor } = input;
  if (start !== null && start <= endMs) return start;
  return floor !== null && floor <= endMs ? Math.max(endMs - durationMs, floor) : endMs - durationMs;
}

async function capture(
  input: CaptureRunInput,
  contract: Contract,
  sessionId: string,
  output: CaptureRunOutput,
  trace: RunTrace,
): Promise<void> {
  const memo = memoOf(input.taskName);

  const permission = await checkScreenPermission();
  output.setScreenPermission(permission);
  if (!permission.granted) {
    output.setCaptureError(NO_PERMISSION_TEXT);
    return;
  }

  const activity = await fetchActivitySnapshot(true);
  output.setLastActivity(activity);

  const result = await captureScreenshot(input.captureAll);
  const captures = result.captures ?? [];
  trace.files = captures.map((item) => item.path);
  if (!result.supported) {
    output.setCaptureError(result.reason || UNSUPPORTED_TEXT);
    return;
  }
  if (result.permission_required) {
    output.setCaptureError(result.reason || BLOCKED_TEXT);
    return;
  }
  if (captures.length === 0) {
    output.setCaptureError(result.reason || NO_CAPTURE_TEXT);
    return;
  }

  const segmentUuid = output.env.uuid();
  const endMs = output.env.now();
  const clamped = clampSegmentDuration(activity.duration_ms || input.intervalMs, input.intervalMs);
  const startMs = segmentStart(endMs, clamped, input);
  const endedAt = isoTime(endMs);
  const durationSeconds = Math.floor((endMs - startMs) / 1000);
  const measured = activity.supported && !activity.permission_required;
  const activePercent = measured ? (activity.active_percent ?? 0) : 0;
  const segment: SegmentUploadInput = {
    local_uuid: segmentUuid,
    started_at: isoTime(startMs),
    ended_at: endedAt,
    duration_seconds: durationSeconds,
    memo,
    keyboard_count: measured ? (activity.keyboard_count ?? 0) : 0,
    mouse_count: measured ? (activity.mouse_count ?? 0) : 0,
    active_percent: activePercent,
    idle_seconds: measured ? (activity.idle_seconds ?? durationSeconds) : durationSeconds,
    is_manual: false,
    is_low_activity: activePercent < LOW_ACTIVITY_BELOW,
  };
  const row: EnqueueSegmentPayload = {
    ...segment,
    session_id: sessionId,
    contract_id: contract.id,
    attempts: 0,
    last_attempt_at: null,
  };

  const screenshots: EnqueueScreenshotPayload[] = captures.map((item, index) => ({
    local_uuid: output.env.uuid(),
    contract_id: contract.id,
    segment_local_uuid: segmentUuid,
    captured_at: endedAt,
    monitor_index: item.monitor_index ?? index,
    width: item.width,
    height: item.height,
    sha256: item.sha256,
    file_path: item.path,
  }));

  try {
    const first = await readCaptureFile(screenshots[0]?.file_path ?? '');
    output.setPreview(new Blob([first], { type: 'image/png' }));
  } catch (error) {
    console.error('failed to build local preview', error);
  }

  /** The run waits in the queue for the re-upload as it is; its capture files stay on disk. */
  const keepForLater = async (segmentRow: EnqueueSegmentPayload | null) => {
    await storeRun(segmentRow, screenshots, trace, endMs);
    trace.kind = 'queued';
    await output.refreshQueueView();
    output.setLastCaptureAt(endedAt);
    void notifyCaptureReady(titleOf(contract), endedAt);
  };

  if (!output.env.online()) {
    await keepForLater(row);
    return;
  }

  try {
    await uploadSegments(sessionId, contract.id, [segment]);
    trace.segment = { uuid: segmentUuid, endMs };
    const uploads: ScreenshotUpload[] = [];
    for (const shot of screenshots) {
      uploads.push({ metadata: shot, png: await readCaptureFile(shot.file_path) });
    }
    await uploadScreenshots(uploads);
  } catch (failure) {
    if (!isNetworkFailure(failure)) throw failure;
    // No answer that judged the run: as offline, but a segment the service has accepted is not stored
    // again.
    await keepForLater(trace.segment ? null : row);
    output.setCaptureError(captureFailureMessage(failure));
    return;
  }
  trace.kind = 'sent';
  output.setLastCaptureAt(endedAt);
  void notifyCaptureReady(titleOf(contract), endedAt);
  output.markDiaryStale(contract.id, input.weekKey);
}

/** Stores the run's own rows for the re-upload; each screenshot row stored keeps its file. */
async function storeRun(
  row: EnqueueSegmentPayload | null,
  screenshots: EnqueueScreenshotPayload[],
  trace: RunTrace,
  endMs: number,
): Promise<void> {
  if (row) {
    await enqueueSegment(row);
    trace.segment = { uuid: row.local_uuid, endMs };
  }
  // Every enqueue is settled before a failure goes on, so that no file is deleted under a stored row.
  const outcomes = await Promise.allSettled(
    screenshots.map(async (shot) => {
      await enqueueScreenshot({ ...shot, attempts: 0, last_attempt_at: null });
      trace.stored.add(shot.file_path);
    }),
  );
  const failed = outcomes.find((outcome) => outcome.status === 'rejected');
  if (failed) throw failed.reason;
}

/**
 * The failure path: a placeholder segment over the time since the previous segment (one interval at
 * most for a session's first run), unless the run's own segment already reached the service or the
 * queue, and a screenshot record without a file. The run's capture files that no stored row names are
 * deleted by the caller.
 */
async function storePlaceholder(
  input: CaptureRunInput,
  contract: Contract,
  sessionId: string,
  failure: unknown,
  output: CaptureRunOutput,
  trace: RunTrace,
): Promise<void> {
  const failedMs = output.env.now();
  const failedAt = isoTime(failedMs);
  const message = captureFailureMessage(failure);
  try {
    if (!trace.segment) {
      const uuid = output.env.uuid();
      const startMs = segmentStart(failedMs, input.intervalMs, input);
      const seconds = Math.floor((failedMs - startMs) / 1000);
      await enqueueSegment({
        local_uuid: uuid,
        session_id: sessionId,
        contract_id: contract.id,
        started_at: isoTime(startMs),
        ended_at: failedAt,
        duration_seconds: seconds,
        memo: memoOf(input.taskName),
        keyboard_count: 0,
        mouse_count: 0,
        active_percent: 0,
        idle_seconds: seconds,
        is_manual: false,
        is_low_activity: false,
        attempts: 0,
        last_attempt_at: null,
      });
      trace.segment = { uuid, endMs: failedMs };
    }
    await enqueueScreenshot({
      local_uuid: output.env.uuid(),
      contract_id: contract.id,
      segment_local_uuid: trace.segment.uuid,
      captured_at: failedAt,
      monitor_index: 0,
      width: 0,
      height: 0,
      sha256: '',
      file_path: '',
      attempts: 0,
      last_attempt_at: null,
    });
  } catch (error) {
    // The queue refused the placeholder too: nothing more can be kept of this run.
    console.error('capture failed and its placeholder could not be stored', failure, error);
    return;
  }
  trace.kind = 'placeholder';
  output.setLastCaptureAt(failedAt);
  void notifyCaptureReady(titleOf(contract), failedAt);
  await output.refreshQueueView();
  output.setCaptureError(message);
}
