// Wrappers of the program's named commands. Each returns the command's promise unchanged, so a failure
// reaches the caller as a rejection whose value is the command's error text (a plain string).
import { invoke } from './shell';

export interface ActivitySnapshot {
  supported: boolean;
  permission_required: boolean;
  keyboard_count: number;
  mouse_count: number;
  idle_seconds: number;
  active_percent: number;
  duration_ms: number;
  last_error: string | null;
}

export interface CaptureItem {
  path: string;
  sha256: string;
  width: number;
  height: number;
  monitor_index: number;
  encrypted: boolean;
}

export interface CaptureResult {
  captures: CaptureItem[];
  permission_required: boolean;
  supported: boolean;
  reason: string | null;
}

export interface ScreenPermission {
  granted: boolean;
  platform: string;
}

export type QueueStatus = 'pending' | 'uploaded' | 'dead' | (string & {});

export interface SegmentRow {
  local_uuid: string;
  session_id: string;
  contract_id: number;
  started_at: string;
  ended_at: string;
  duration_seconds: number;
  keyboard_count: number;
  mouse_count: number;
  active_percent: number;
  idle_seconds: number;
  is_manual: boolean;
  is_low_activity: boolean;
  memo: string | null;
  attempts: number;
  last_attempt_at: number | null;
  status: QueueStatus;
  sha256: string | null;
}

export interface ScreenshotRow {
  local_uuid: string;
  contract_id: number;
  segment_local_uuid: string;
  captured_at: string;
  monitor_index: number;
  width: number;
  height: number;
  sha256: string;
  file_path: string;
  attempts: number;
  last_attempt_at: number | null;
  status: QueueStatus;
}

export interface QueueSnapshot {
  segments: SegmentRow[];
  screenshots: ScreenshotRow[];
}

/** The segment record the queue stores; the optional fields take the queue's defaults when left out. */
export interface EnqueueSegmentPayload {
  local_uuid: string;
  session_id: string;
  contract_id: number;
  started_at: string;
  ended_at: string;
  duration_seconds: number;
  keyboard_count: number;
  mouse_count: number;
  active_percent: number;
  idle_seconds: number;
  is_manual: boolean;
  is_low_activity: boolean;
  memo?: string | null;
  status?: string | null;
  attempts?: number | null;
  last_attempt_at?: number | null;
  sha256?: string | null;
}

export interface EnqueueScreenshotPayload {
  local_uuid: string;
  contract_id: number;
  segment_local_uuid: string;
  captured_at: string;
  monitor_index: number;
  width: number;
  height: number;
  sha256: string;
  file_path: string;
  status?: string | null;
  attempts?: number | null;
  last_attempt_at?: number | null;
}

export type QueueKind = 'segment' | 'screenshot';

export interface BeginOAuthFlowPayload {
  webBase: string;
  clientId: string;
  state: string;
  codeChallenge: string;
  scope: string;
}

export interface OAuthCallbackResult {
  code: string | null;
  state: string | null;
  error: string | null;
  error_description: string | null;
  redirect_uri: string;
}

export function fetchActivitySnapshot(reset = false): Promise<ActivitySnapshot> {
  return invoke<ActivitySnapshot>('activity_snapshot', { reset });
}

export function captureScreenshot(captureAll: boolean): Promise<CaptureResult> {
  return invoke<CaptureResult>('capture_screenshot', { captureAll });
}

/** The decrypted PNG of a capture file. The command answers one JSON number per byte. */
export async function readCaptureFile(path: string): Promise<Uint8Array<ArrayBuffer>> {
  const numbers = await invoke<number[]>('read_capture_file', { path });
  return Uint8Array.from(numbers);
}

export function deleteCapture(path: string): Promise<null> {
  return invoke<null>('delete_capture', { path });
}

export function checkScreenPermission(): Promise<ScreenPermission> {
  return invoke<ScreenPermission>('screen_permission', {});
}

export function fetchQueueSnapshot(): Promise<QueueSnapshot> {
  return invoke<QueueSnapshot>('queue_snapshot', {});
}

export function enqueueSegment(payload: EnqueueSegmentPayload): Promise<null> {
  return invoke<null>('queue_enqueue_segment', { payload });
}

export function enqueueScreenshot(payload: EnqueueScreenshotPayload): Promise<null> {
  return invoke<null>('queue_enqueue_screenshot', { payload });
}

export function markUploaded(kind: QueueKind, localUuid: string): Promise<null> {
  return invoke<null>('queue_mark_uploaded', { kind, localUuid });
}

export function markAttempt(kind: QueueKind, localUuid: string, dead: boolean): Promise<null> {
  return invoke<null>('queue_mark_attempt', { kind, localUuid, dead });
}

export function cleanupQueue(retentionMinutes = 60): Promise<null> {
  return invoke<null>('queue_cleanup', { retentionMinutes });
}

/** Opens the browser on the service's sign-in page and waits (up to 180 s) for its redirect. */
export function beginOAuthFlow(payload: BeginOAuthFlowPayload): Promise<OAuthCallbackResult> {
  return invoke<OAuthCallbackResult>('begin_oauth_flow', { payload });
}

export function openExternalUrl(url: string): Promise<null> {
  return invoke<null>('open_external_url', { url });
}

// The rest of the native bridge's surface: the queue's timing rules and the desktop notifications.
export { clampSegmentDuration, isDeadAfterFailure, isDue, retryDelayMs } from './queue-timing';
export {
  ensureNotificationPermission,
  notificationIcon,
  notifyCaptureReady,
  notifySessionStarted,
} from './notifications';
