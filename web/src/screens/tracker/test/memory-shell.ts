// A stand-in for the program's bridge that keeps what the native side keeps: the upload queue with its
// statuses, attempts and purge, the capture files, the activity window and the screen captures. Only
// the bridge is replaced; every wrapper above it is the real code.
import { createHash } from 'node:crypto';
import type { ActivitySnapshot, CaptureResult, ScreenshotRow, SegmentRow } from '../../../lib/native';
import { installFakeShell, type Answer } from '../../../test/fake-shell';

/** A PNG signature followed by an IHDR-like tail; enough for the service stand-in to see a PNG. */
export function pngBytes(seed: number): number[] {
  return [137, 80, 78, 71, 13, 10, 26, 10, seed & 0xff, (seed >> 8) & 0xff, 1, 2, 3];
}

export const sha256Hex = (bytes: number[]) => createHash('sha256').update(Uint8Array.from(bytes)).digest('hex');

export const measuredActivity = (fields: Partial<ActivitySnapshot> = {}): ActivitySnapshot => ({
  supported: true,
  permission_required: false,
  keyboard_count: 40,
  mouse_count: 60,
  idle_seconds: 30,
  active_percent: 75,
  duration_ms: 600_000,
  last_error: null,
  ...fields,
});

export interface MemoryShellOptions {
  /** The queue's clock for attempts, uploads and cleanup. */
  now?: () => number;
  granted?: boolean;
  platform?: string;
  activity?: () => ActivitySnapshot;
  /** Number of displays; only the first is captured unless all are asked for. */
  displays?: number;
  /**
   * What a display shows at a capture (a number standing for its pixels); each capture differs unless
   * given. Equal pixels give the same file name on that display, as the real capture names them.
   */
  screen?: (capture: number, display: number) => number;
  /** Replaces the capture command's result. */
  capture?: (captureAll: boolean) => CaptureResult;
  /** Called as the capture command begins, for what is to happen in the middle of a run. */
  duringCapture?: () => void;
}

type Row<T> = T & { id: number };

export function installMemoryShell(options: MemoryShellOptions = {}) {
  const now = options.now ?? (() => Date.now());
  const segments: Row<SegmentRow>[] = [];
  const screenshots: Row<ScreenshotRow>[] = [];
  const files = new Map<string, number[]>();
  const failures = new Map<string, { text: string; times: number; skip: number }>();
  let nextId = 1;
  let captureCount = 0;

  const options$ = { granted: true, platform: 'linux', displays: 1, ...options };

  function upsert<T extends { local_uuid: string }>(rows: Row<T>[], record: T) {
    const found = rows.findIndex((row) => row.local_uuid === record.local_uuid);
    if (found >= 0) rows[found] = { ...record, id: rows[found]!.id };
    else rows.push({ ...record, id: nextId++ });
  }

  const copy = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;
  const listed = <T extends { status: string; id: number }>(rows: T[]) =>
    rows.filter((row) => row.status === 'pending' || row.status === 'dead').map(({ id: _id, ...row }) => copy(row));

  function captureAll(all: boolean): CaptureResult {
    const count = all ? options$.displays : 1;
    captureCount += 1;
    const captures = Array.from({ length: count }, (_, index) => {
      const bytes = pngBytes(options.screen ? options.screen(captureCount, index) : captureCount * 16 + index);
      const sha = sha256Hex(bytes);
      const path = `/data/com.velkor.tracker.pro/captures/capture-${sha}-${index}.bin`;
      files.set(path, bytes);
      return { path, sha256: sha, width: 1920, height: 1080, monitor_index: index, encrypted: true };
    });
    return { captures, permission_required: false, supported: true, reason: null };
  }

  // As the queue does, under its lock: a file stays while a pending or dead row other than those given
  // (the row being marked, the rows being purged) still names it.
  const namedElsewhere = (path: string, except: (row: Row<ScreenshotRow>) => boolean = () => false) =>
    screenshots.some(
      (row) => row.file_path === path && (row.status === 'pending' || row.status === 'dead') && !except(row),
    );
  const deleteUnlessNamed = (path: string, except?: (row: Row<ScreenshotRow>) => boolean) => {
    if (!namedElsewhere(path, except)) files.delete(path);
  };

  const commands: Record<string, Answer> = {
    screen_permission: () => ({ granted: options$.granted, platform: options$.platform }),
    activity_snapshot: () => (options.activity ?? measuredActivity)(),
    capture_screenshot: (args) => {
      options.duringCapture?.();
      return (options.capture ?? captureAll)(args.captureAll === true);
    },
    read_capture_file: (args) => {
      const bytes = files.get(String(args.path));
      if (!bytes) throw 'io error: No such file or directory (os error 2)';
      return bytes;
    },
    delete_capture: (args) => {
      deleteUnlessNamed(String(args.path));
      return null;
    },
    queue_snapshot: () => ({ segments: listed(segments), screenshots: listed(screenshots) }),
    queue_enqueue_segment: (args) => {
      const payload = args.payload as SegmentRow;
      upsert(segments, {
        ...payload,
        memo: payload.memo ?? null,
        attempts: payload.attempts ?? 0,
        last_attempt_at: payload.last_attempt_at ?? null,
        status: payload.status ?? 'pending',
        sha256: payload.sha256 ?? null,
      });
      return null;
    },
    queue_enqueue_screenshot: (args) => {
      const payload = args.payload as ScreenshotRow;
      upsert(screenshots, {
        ...payload,
        attempts: payload.attempts ?? 0,
        last_attempt_at: payload.last_attempt_at ?? null,
        status: payload.status ?? 'pending',
      });
      return null;
    },
    queue_mark_attempt: (args) => {
      const rows: { local_uuid: string; attempts: number; last_attempt_at: number | null; status: string }[] =
        args.kind === 'segment' ? segments : screenshots;
      const row = rows.find((entry) => entry.local_uuid === args.localUuid);
      if (row)
        Object.assign(row, {
          attempts: row.attempts + 1,
          last_attempt_at: now(),
          status: args.dead ? 'dead' : 'pending',
        });
      return null;
    },
    queue_mark_uploaded: (args) => {
      const rows: { local_uuid: string; last_attempt_at: number | null; status: string }[] =
        args.kind === 'segment' ? segments : screenshots;
      const row = rows.find((entry) => entry.local_uuid === args.localUuid);
      if (row && 'file_path' in row) deleteUnlessNamed(String(row.file_path), (other) => other === row);
      if (row) Object.assign(row, { status: 'uploaded', last_attempt_at: now() });
      return null;
    },
    queue_cleanup: (args) => {
      const at = now();
      const cutoff = at - Number(args.retentionMinutes ?? 60) * 60_000;
      // As the queue does: a last attempt after now counts as long past.
      const purged = (row: { status: string; last_attempt_at: number | null }) =>
        (row.status === 'uploaded' || row.status === 'dead') &&
        ((row.last_attempt_at ?? 0) < cutoff || (row.last_attempt_at ?? 0) > at);
      for (const row of screenshots.filter(purged)) deleteUnlessNamed(row.file_path, purged);
      screenshots.splice(0, screenshots.length, ...screenshots.filter((row) => !purged(row)));
      segments.splice(0, segments.length, ...segments.filter((row) => !purged(row)));
      return null;
    },
    'plugin:notification|is_permission_granted': () => true,
    'plugin:notification|request_permission': () => 'granted',
    'plugin:notification|notify': () => null,
    'plugin:window|get_all_windows': () => ['tracker'],
    'plugin:window|show': () => null,
    'plugin:window|set_focus': () => null,
    'plugin:webview|create_webview_window': () => null,
  };

  // Every command can be made to fail with a native error text, for a number of calls.
  const answers: Record<string, Answer> = {};
  for (const [name, answer] of Object.entries(commands)) {
    answers[name] = (args) => {
      const failure = failures.get(name);
      if (failure && failure.skip > 0) failure.skip -= 1;
      else if (failure && failure.times > 0) {
        failure.times -= 1;
        throw failure.text;
      }
      return answer(args);
    };
  }

  const shell = installFakeShell(answers);
  return {
    ...shell,
    segments,
    screenshots,
    files,
    /** The next `times` calls of the command, after `skip` that succeed, reject with `text`. */
    fail(name: string, text: string, times = Number.POSITIVE_INFINITY, skip = 0) {
      failures.set(name, { text, times, skip });
    },
    heal(name: string) {
      failures.delete(name);
    },
    callsOf(name: string) {
      return shell.calls.filter((call) => call.name === name);
    },
  };
}

export type MemoryShell = ReturnType<typeof installMemoryShell>;
