// One capture run: the time since the previous run becomes one segment with the screenshots of this
// moment, sent to the service at once or, offline, stored in the upload queue. When a step fails, a
// placeholder pair goes into the queue instead, so that no run passes without a trace there.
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
  sessionStartedAt: string | null;
  taskName: string;
  intervalMs: number;
  captureAll: boolean;
  weekKey: string;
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

function isErrorObject(value: unknown): value is { message: string } {
  return (
    value instanceof Error ||
    (typeof value === 'object' && value !== null && typeof (value as { message?: unknown }).message === 'string')
  );
}

function memoOf(taskName: string): string | null {
  return taskName.trim() || null;
}

function titleOf(contract: Contract): string {
  return contract.project_title || 'عقد';
}

/** Runs once; every outcome ends inside the run, so it never rejects. */
export async function runCaptureCycle(input: CaptureRunInput, output: CaptureRunOutput): Promise<void> {
  const { contract, sessionId } = input;
  if (!contract) {
    output.setCaptureError(NO_CONTRACT_TEXT);
    return;
  }
  if (!sessionId) {
    output.setCaptureError(NO_SESSION_TEXT);
    return;
  }
  output.setCapturePending(true);
  output.setCaptureError(null);
  try {
    await capture(input, contract, sessionId, output);
  } catch (failure) {
    await storePlaceholder(input, contract, sessionId, failure, output);
  } finally {
    output.setCapturePending(false);
  }
}

async function capture(
  input: CaptureRunInput,
  contract: Contract,
  sessionId: string,
  output: CaptureRunOutput,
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
  const durationMs = clampSegmentDuration(activity.duration_ms || input.intervalMs, input.intervalMs);
  const endedAt = isoTime(endMs);
  const durationSeconds = Math.floor(durationMs / 1000);
  const measured = activity.supported && !activity.permission_required;
  const activePercent = measured ? (activity.active_percent ?? 0) : 0;
  const segment: SegmentUploadInput = {
    local_uuid: segmentUuid,
    started_at: isoTime(endMs - durationMs),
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

  if (!output.env.online()) {
    const row: EnqueueSegmentPayload = {
      local_uuid: segment.local_uuid,
      session_id: sessionId,
      contract_id: contract.id,
      started_at: segment.started_at,
      ended_at: segment.ended_at,
      duration_seconds: segment.duration_seconds,
      memo: segment.memo,
      keyboard_count: segment.keyboard_count,
      mouse_count: segment.mouse_count,
      active_percent: segment.active_percent,
      idle_seconds: segment.idle_seconds,
      is_manual: false,
      is_low_activity: segment.is_low_activity,
      attempts: 0,
      last_attempt_at: null,
    };
    await enqueueSegment(row);
    await Promise.all(screenshots.map((shot) => enqueueScreenshot({ ...shot, attempts: 0, last_attempt_at: null })));
    await output.refreshQueueView();
    output.setLastCaptureAt(endedAt);
    void notifyCaptureReady(titleOf(contract), endedAt);
    // The capture files stay on disk for the re-upload.
    return;
  }

  await uploadSegments(sessionId, contract.id, [segment]);
  const uploads: ScreenshotUpload[] = [];
  for (const shot of screenshots) {
    uploads.push({ metadata: shot, png: await readCaptureFile(shot.file_path) });
  }
  await uploadScreenshots(uploads);
  output.setLastCaptureAt(endedAt);
  void notifyCaptureReady(titleOf(contract), endedAt);
  output.markDiaryStale(contract.id, input.weekKey);
  await Promise.all(screenshots.map((shot) => deleteCapture(shot.file_path).catch(() => undefined)));
}

async function storePlaceholder(
  input: CaptureRunInput,
  contract: Contract,
  sessionId: string,
  failure: unknown,
  output: CaptureRunOutput,
): Promise<void> {
  const failedAt = isoTime(output.env.now());
  const segmentUuid = output.env.uuid();
  const message = captureFailureMessage(failure);
  const intervalSeconds = Math.floor(input.intervalMs / 1000);
  try {
    await enqueueSegment({
      local_uuid: segmentUuid,
      session_id: sessionId,
      contract_id: contract.id,
      started_at: input.sessionStartedAt || failedAt,
      ended_at: failedAt,
      duration_seconds: intervalSeconds,
      memo: memoOf(input.taskName),
      keyboard_count: 0,
      mouse_count: 0,
      active_percent: 0,
      idle_seconds: intervalSeconds,
      is_manual: false,
      is_low_activity: false,
      attempts: 0,
      last_attempt_at: null,
    });
    await enqueueScreenshot({
      local_uuid: output.env.uuid(),
      contract_id: contract.id,
      segment_local_uuid: segmentUuid,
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
  output.setLastCaptureAt(failedAt);
  void notifyCaptureReady(titleOf(contract), failedAt);
  await output.refreshQueueView();
  output.setCaptureError(message);
}
