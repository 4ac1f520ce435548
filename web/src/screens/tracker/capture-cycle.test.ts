// @vitest-environment node
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type * as CaptureCycle from './capture-cycle';
import type { ActivitySnapshot, CaptureResult } from '../../lib/native';
import { screenshotPartNames } from '../../test/screenshot-parts';
import { captureInput, captureOutput, prepareNodeClient, RUN_END } from './test/harness';
import {
  installMemoryShell,
  measuredActivity,
  sha256Hex,
  type MemoryShell,
  type MemoryShellOptions,
} from './test/memory-shell';
import { startTrackerService, type TrackerService } from './test/tracker-service';

const NETWORK_TEXT = 'فشل الاتصال بالخادم. تحقق من اتصال الإنترنت.';
const ENDED_AT = '2026-12-14T09:30:00.000Z';
const uuid = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;

let service: TrackerService;
let cycle: typeof CaptureCycle;
let shell: MemoryShell;

beforeAll(async () => {
  service = await startTrackerService();
  await prepareNodeClient(service.url);
  cycle = await import('./capture-cycle');
});
afterAll(() => service.close());
beforeEach(() => service.reset());
afterEach(() => {
  shell.remove();
  vi.unstubAllEnvs();
});

async function run(
  shellOptions: MemoryShellOptions = {},
  input: Partial<CaptureCycle.CaptureRunInput> = {},
  online = true,
) {
  shell = installMemoryShell({ now: () => RUN_END, ...shellOptions });
  const recorder = captureOutput({ online: () => online });
  const result = await cycle.runCaptureCycle(captureInput(input), recorder.output);
  return { ...recorder, result };
}

const sentSegment = () => (service.bodies('/segments/batch')[0]?.segments as Record<string, unknown>[])[0];

const notified = () =>
  shell.callsOf('plugin:notification|notify').map((call) => (call.args.options as { body: string }).body);

describe('runCaptureCycle online', () => {
  it('uploads one segment and all screenshots in one multipart body, then deletes the files', async () => {
    const { writes } = await run({ displays: 2 }, { captureAll: true });

    expect(service.bodies('/segments/batch')).toEqual([
      {
        session_id: 'ses_1',
        contract_id: 12,
        segments: [
          {
            local_uuid: uuid(1),
            started_at: '2026-12-14T09:20:00.000Z',
            ended_at: ENDED_AT,
            duration_seconds: 600,
            memo: 'Design review',
            activity: { keyboard_count: 40, mouse_count: 60, active_percent: 75, idle_seconds: 30 },
            is_manual: false,
            is_low_activity: false,
          },
        ],
      },
    ]);

    const [form, ...more] = await service.screenshotForms();
    expect(more).toEqual([]);
    expect(form?.map((part) => part.name)).toEqual(screenshotPartNames(2));
    expect(form?.slice(9, 17).map((part) => part.value)).toEqual([
      uuid(3),
      '12',
      uuid(1),
      ENDED_AT,
      '1',
      '1920',
      '1080',
      sha256Hex(form?.[17]?.bytes ?? []),
    ]);
    const file = form?.[17];
    expect([file?.fileName, file?.type, file?.bytes?.slice(0, 4)]).toEqual([
      `screenshot-${uuid(3)}.png`,
      'image/png',
      [137, 80, 78, 71],
    ]);
    expect(form?.[7]?.value).toBe(sha256Hex(form?.[8]?.bytes ?? []));

    expect(shell.files.size).toBe(0);
    expect(shell.segments).toEqual([]);
    expect(writes).toMatchObject({
      pending: [true, false],
      lastCaptureAt: ENDED_AT,
      stale: [[12, '2026-W51']],
      refreshes: 0,
    });
    expect(writes.errors).toEqual([null]);
    expect(writes.previews).toHaveLength(1);
    expect(writes.previews[0]?.type).toBe('image/png');
    expect(shell.callsOf('capture_screenshot')[0]?.args).toEqual({ captureAll: true });
    expect(shell.callsOf('activity_snapshot')[0]?.args).toEqual({ reset: true });
    await vi.waitFor(() =>
      expect(notified()).toEqual(['عقد: تصميم الموقع • ' + formatLocal(ENDED_AT) + ' • جاهزة للمراجعة']),
    );
  });

  it.each<[string, Partial<ActivitySnapshot>, string, Record<string, unknown>]>([
    // what, activity, task text, segment fields expected
    [
      'a window open for two hours',
      { duration_ms: 7_200_000 },
      'x',
      { started_at: '2026-12-14T09:20:00.000Z', duration_seconds: 600 },
    ],
    [
      'a run 20 s after the last',
      { duration_ms: 20_000 },
      'x',
      { started_at: '2026-12-14T09:29:00.000Z', duration_seconds: 60 },
    ],
    ['no measured duration', { duration_ms: 0 }, 'x', { duration_seconds: 600 }],
    ['a fraction of a second', { duration_ms: 90_999 }, 'x', { duration_seconds: 90 }],
    [
      'no activity monitor',
      { supported: false },
      'x',
      { activity: { keyboard_count: 0, mouse_count: 0, active_percent: 0, idle_seconds: 600 }, is_low_activity: true },
    ],
    ['19 % active', { active_percent: 19 }, 'x', { is_low_activity: true }],
    ['20 % active', { active_percent: 20 }, 'x', { is_low_activity: false }],
    [
      'idle longer than the segment, taken as it comes',
      { duration_ms: 60_000, idle_seconds: 900 },
      'x',
      { activity: { keyboard_count: 40, mouse_count: 60, active_percent: 75, idle_seconds: 900 } },
    ],
    ['a task text of spaces', {}, '   ', { memo: null }],
  ])('%s', async (_what, activity, taskName, expected) => {
    await run({ activity: () => measuredActivity(activity) }, { taskName });
    expect(sentSegment()).toMatchObject(expected);
  });

  it.each<[string, number, Record<string, unknown>]>([
    // what, end of the segment before, segment fields expected (activity window: 10 minutes)
    [
      'a segment before that ended 90 s ago',
      RUN_END - 90_000,
      { started_at: '2026-12-14T09:28:30.000Z', duration_seconds: 90 },
    ],
    ['a segment before that ended long ago', RUN_END - 3_600_000, { started_at: '2026-12-14T09:20:00.000Z' }],
    [
      'a segment before that ends after this run (the clock was set back)',
      RUN_END + 3_600_000,
      { started_at: '2026-12-14T09:20:00.000Z', duration_seconds: 600 },
    ],
  ])('never starts before the segment before: %s', async (_what, previousSegmentEnd, expected) => {
    const { result } = await run({}, { previousSegmentEnd });
    expect(sentSegment()).toMatchObject(expected);
    expect(result).toEqual({ kind: 'sent', segmentEnd: RUN_END });
  });

  it.each<[string, number, Record<string, unknown>]>([
    // what, end of the session's previous segment, segment fields expected (activity window: 10 minutes)
    [
      'a segment before that ended 13 minutes ago',
      RUN_END - 780_000,
      { started_at: '2026-12-14T09:17:00.000Z', duration_seconds: 780 },
    ],
    ['a segment before that ended 90 s ago', RUN_END - 90_000, { duration_seconds: 90 }],
    [
      'a segment before that ends after this run (the clock was set back)',
      RUN_END + 60_000,
      { started_at: '2026-12-14T09:20:00.000Z', duration_seconds: 600 },
    ],
  ])('goes on from the session’s segment before: %s', async (_what, segmentStart, expected) => {
    await run({}, { segmentStart, previousSegmentEnd: segmentStart });
    expect(sentSegment()).toMatchObject(expected);
  });
});

describe('runCaptureCycle offline', () => {
  it('stores the segment and one screenshot row per display, keeps the files, sends nothing', async () => {
    const { writes } = await run({ displays: 2 }, { captureAll: true }, false);

    expect(service.requests).toEqual([]);
    expect(shell.segments).toEqual([
      expect.objectContaining({
        local_uuid: uuid(1),
        session_id: 'ses_1',
        contract_id: 12,
        started_at: '2026-12-14T09:20:00.000Z',
        ended_at: ENDED_AT,
        duration_seconds: 600,
        memo: 'Design review',
        keyboard_count: 40,
        mouse_count: 60,
        active_percent: 75,
        idle_seconds: 30,
        is_manual: false,
        is_low_activity: false,
        attempts: 0,
        last_attempt_at: null,
        status: 'pending',
      }),
    ]);
    expect(
      shell.screenshots.map((row) => [row.local_uuid, row.segment_local_uuid, row.monitor_index, row.status]),
    ).toEqual([
      [uuid(2), uuid(1), 0, 'pending'],
      [uuid(3), uuid(1), 1, 'pending'],
    ]);
    expect(shell.screenshots.every((row) => shell.files.has(row.file_path))).toBe(true);
    expect(writes).toMatchObject({ pending: [true, false], lastCaptureAt: ENDED_AT, refreshes: 1, stale: [] });
    await vi.waitFor(() => expect(notified()).toHaveLength(1));
  });
});

describe('runCaptureCycle endings without a capture', () => {
  const result = (fields: Partial<CaptureResult>) => () => ({
    captures: [],
    supported: true,
    permission_required: false,
    reason: null,
    ...fields,
  });

  it.each<[string, MemoryShellOptions, string]>([
    ['permission refused', { granted: false }, 'يحتاج التطبيق إلى إذن تسجيل الشاشة من النظام قبل الالتقاط.'],
    [
      'capture unsupported, no reason',
      { capture: result({ supported: false, reason: '' }) },
      'التقاط الشاشة غير مدعوم على هذا النظام.',
    ],
    ['capture unsupported with its reason', { capture: result({ supported: false, reason: 'no X11' }) }, 'no X11'],
    [
      'capture blocked',
      { capture: result({ permission_required: true }) },
      'تم حظر التقاط الشاشة. يرجى منح صلاحية Screen Recording من إعدادات النظام أولاً.',
    ],
    ['no display captured', { capture: result({}) }, 'تعذر التقاط الشاشة. تحقق من الصلاحيات والاتصال بالشاشة.'],
  ])('%s: the message, nothing stored or sent', async (_what, options, message) => {
    const recorder = await run(options);
    expect(recorder.lastError()).toBe(message);
    expect(recorder.writes.pending).toEqual([true, false]);
    expect([shell.segments, shell.screenshots, service.requests, notified()]).toEqual([[], [], [], []]);
  });

  it('deletes the files of a result that holds captures but ends the run', async () => {
    const path = '/data/com.velkor.tracker.pro/captures/capture-x-0.bin';
    const capture = () => {
      shell.files.set(path, [1]);
      return {
        ...result({ supported: false })(),
        captures: [{ path, sha256: 'x', width: 1, height: 1, monitor_index: 0, encrypted: true }],
      };
    };
    const recorder = await run({ capture });
    expect(recorder.lastError()).toBe('التقاط الشاشة غير مدعوم على هذا النظام.');
    expect([shell.files.size, shell.segments.length, recorder.result]).toEqual([
      0,
      0,
      { kind: 'none', segmentEnd: null },
    ]);
  });

  it.each([
    [{ contract: undefined }, 'اختر عقداً قبل التقاط لقطة.'],
    [{ sessionId: null }, 'ابدأ جلسة التتبع قبل التقاط لقطة.'],
  ])('guard %o: the message, the pending flag untouched', async (input, message) => {
    const recorder = await run({}, input);
    expect(recorder.writes).toMatchObject({ errors: [message], pending: [] });
    expect(shell.calls).toEqual([]);
  });
});

function formatLocal(iso: string): string {
  const date = new Date(iso);
  return `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;
}

describe('runCaptureCycle failure path', () => {
  type Setup = (shell: MemoryShell) => void;
  const nativeFails =
    (name: string, text: string, times?: number): Setup =>
    (memory) =>
      memory.fail(name, text, times);
  const serviceFails =
    (path: string, status: number, message?: string): Setup =>
    () =>
      service.fail(path, status, message);

  it.each<[string, Setup, string, boolean, boolean]>([
    // what, failure, message, online, the run's segment reached the service
    [
      'capture fails with the disk-full text',
      nativeFails('capture_screenshot', 'capture failed: No space left on device'),
      'فشل التقاط/رفع اللقطة',
      true,
      false,
    ],
    [
      'activity snapshot fails',
      nativeFails('activity_snapshot', 'activity error'),
      'فشل التقاط/رفع اللقطة',
      true,
      false,
    ],
    [
      'permission check fails',
      nativeFails('screen_permission', 'permission query failed'),
      'فشل التقاط/رفع اللقطة',
      true,
      false,
    ],
    [
      'a file cannot be read for the upload',
      nativeFails('read_capture_file', 'crypto error: bad tag'),
      'فشل التقاط/رفع اللقطة',
      true,
      true,
    ],
    [
      'the offline enqueue fails',
      nativeFails('queue_enqueue_segment', 'db error: disk I/O error', 1),
      'فشل التقاط/رفع اللقطة',
      false,
      false,
    ],
    [
      'segment upload, permission',
      serviceFails('/segments/batch', 403, 'Permission denied'),
      'خطأ في الصلاحيات: Permission denied',
      true,
      false,
    ],
    [
      'segment upload, صلاحية',
      serviceFails('/segments/batch', 403, 'لا صلاحية'),
      'خطأ في الصلاحيات: لا صلاحية',
      true,
      false,
    ],
    [
      'segment upload, a message naming the network',
      serviceFails('/segments/batch', 500, 'network is down'),
      NETWORK_TEXT,
      true,
      false,
    ],
    [
      'screenshot upload, disk',
      serviceFails('/screenshots/batch', 507, 'Disk full'),
      'خطأ في التخزين (القرص ممتلئ؟): Disk full',
      true,
      true,
    ],
    [
      'screenshot upload, قرص',
      serviceFails('/screenshots/batch', 507, 'القرص ممتلئ'),
      'خطأ في التخزين (القرص ممتلئ؟): القرص ممتلئ',
      true,
      true,
    ],
    [
      'screenshot upload, timeout',
      serviceFails('/screenshots/batch', 500, 'Upstream Timeout'),
      'خطأ في الشبكة: Upstream Timeout',
      true,
      true,
    ],
    [
      'screenshot upload, corrupt',
      serviceFails('/screenshots/batch', 422, 'File is Corrupt'),
      'ملف تالف: File is Corrupt',
      true,
      true,
    ],
    ['screenshot upload, تالف', serviceFails('/screenshots/batch', 422, 'ملف تالف'), 'ملف تالف: ملف تالف', true, true],
    [
      'permission before disk',
      serviceFails('/screenshots/batch', 500, 'disk permission'),
      'خطأ في الصلاحيات: disk permission',
      true,
      true,
    ],
    ['any other message', serviceFails('/segments/batch', 500, 'Contract closed'), 'Contract closed', true, false],
  ])('%s: a placeholder, the run’s files deleted', async (_what, setup, message, online, accepted) => {
    // Every reading of the wall clock is 5 s after the one before; the failure time is the last.
    let clock = RUN_END;
    shell = installMemoryShell({ now: () => clock });
    setup(shell);
    const recorder = captureOutput({ online: () => online, now: () => (clock += 5_000) });
    const result = await cycle.runCaptureCycle(captureInput(), recorder.output);
    const failedAt = new Date(clock).toISOString();

    if (accepted) {
      // The service has the run's segment: no second one, the placeholder screenshot names it.
      expect(shell.segments).toEqual([]);
      expect(sentSegment()?.local_uuid).toBe(shell.screenshots[0]?.segment_local_uuid);
      expect(result).toEqual({ kind: 'placeholder', segmentEnd: Date.parse(sentSegment()?.ended_at as string) });
    } else {
      expect(shell.segments).toEqual([
        expect.objectContaining({
          session_id: 'ses_1',
          contract_id: 12,
          // One interval up to the failure: no earlier segment to stop at.
          started_at: new Date(clock - 600_000).toISOString(),
          ended_at: failedAt,
          duration_seconds: 600,
          memo: 'Design review',
          keyboard_count: 0,
          mouse_count: 0,
          active_percent: 0,
          idle_seconds: 600,
          is_manual: false,
          is_low_activity: false,
          attempts: 0,
          last_attempt_at: null,
          status: 'pending',
        }),
      ]);
      expect(shell.screenshots[0]?.segment_local_uuid).toBe(shell.segments[0]?.local_uuid);
      expect(result).toEqual({ kind: 'placeholder', segmentEnd: clock });
    }
    expect(shell.screenshots).toEqual([
      expect.objectContaining({
        contract_id: 12,
        captured_at: failedAt,
        monitor_index: 0,
        width: 0,
        height: 0,
        sha256: '',
        file_path: '',
        status: 'pending',
      }),
    ]);
    expect(shell.files.size).toBe(0);
    expect(recorder.lastError()).toBe(message);
    expect(recorder.writes).toMatchObject({ pending: [true, false], lastCaptureAt: failedAt });
    expect(recorder.writes.refreshes).toBeGreaterThan(0);
    await vi.waitFor(() => expect(notified()).toHaveLength(1));
  });

  it('a placeholder reaches back to the end of the segment before, no further', async () => {
    shell = installMemoryShell({ now: () => RUN_END });
    shell.fail('capture_screenshot', 'capture failed');
    await cycle.runCaptureCycle(captureInput({ previousSegmentEnd: RUN_END - 90_000 }), captureOutput().output);
    expect(shell.segments[0]).toMatchObject({
      started_at: new Date(RUN_END - 90_000).toISOString(),
      ended_at: new Date(RUN_END).toISOString(),
      duration_seconds: 90,
      idle_seconds: 90,
    });
  });

  it('ends quietly when the queue refuses the placeholder too', async () => {
    shell = installMemoryShell({ now: () => RUN_END });
    shell.fail('capture_screenshot', 'capture failed');
    shell.fail('queue_enqueue_segment', 'db error: database is locked');
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const recorder = captureOutput();
    await cycle.runCaptureCycle(captureInput(), recorder.output);
    expect(recorder.writes).toMatchObject({
      errors: [null],
      pending: [true, false],
      lastCaptureAt: null,
      refreshes: 0,
    });
    expect(log).toHaveBeenCalled();
    expect(notified()).toEqual([]);
  });

  it('offline, a refused screenshot row: the rows the queue took keep their files, the rest go', async () => {
    shell = installMemoryShell({ now: () => RUN_END, displays: 2 });
    // The first screenshot row is taken; the second and the placeholder after it are refused.
    shell.fail('queue_enqueue_screenshot', 'db error: disk I/O error', Number.POSITIVE_INFINITY, 1);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const result = await cycle.runCaptureCycle(
      captureInput({ captureAll: true }),
      captureOutput({ online: () => false }).output,
    );
    // The run's own segment is in the queue, so no placeholder segment joins it.
    expect(shell.segments.map((row) => row.local_uuid)).toEqual([uuid(1)]);
    expect(shell.screenshots.map((row) => row.local_uuid)).toEqual([uuid(2)]);
    expect([...shell.files.keys()]).toEqual([shell.screenshots[0]?.file_path]);
    expect(result).toEqual({ kind: 'none', segmentEnd: RUN_END });
  });
});
