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
  await cycle.runCaptureCycle(captureInput(input), recorder.output);
  return recorder;
}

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
    const segment = (service.bodies('/segments/batch')[0]?.segments as Record<string, unknown>[])[0];
    expect(segment).toMatchObject(expected);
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
    (path: string, status: number | 'drop', message?: string): Setup =>
    () =>
      service.fail(path, status, message);

  it.each<[string, Setup, string, boolean]>([
    // what, failure, message, online
    [
      'capture fails with the disk-full text',
      nativeFails('capture_screenshot', 'capture failed: No space left on device'),
      'فشل التقاط/رفع اللقطة',
      true,
    ],
    ['activity snapshot fails', nativeFails('activity_snapshot', 'activity error'), 'فشل التقاط/رفع اللقطة', true],
    [
      'permission check fails',
      nativeFails('screen_permission', 'permission query failed'),
      'فشل التقاط/رفع اللقطة',
      true,
    ],
    [
      'a file cannot be read for the upload',
      nativeFails('read_capture_file', 'crypto error: bad tag'),
      'فشل التقاط/رفع اللقطة',
      true,
    ],
    [
      'the offline enqueue fails',
      nativeFails('queue_enqueue_segment', 'db error: disk I/O error', 1),
      'فشل التقاط/رفع اللقطة',
      false,
    ],
    ['segment upload, network failure', serviceFails('/segments/batch', 'drop'), NETWORK_TEXT, true],
    [
      'segment upload, permission',
      serviceFails('/segments/batch', 403, 'Permission denied'),
      'خطأ في الصلاحيات: Permission denied',
      true,
    ],
    ['segment upload, صلاحية', serviceFails('/segments/batch', 403, 'لا صلاحية'), 'خطأ في الصلاحيات: لا صلاحية', true],
    [
      'screenshot upload, disk',
      serviceFails('/screenshots/batch', 507, 'Disk full'),
      'خطأ في التخزين (القرص ممتلئ؟): Disk full',
      true,
    ],
    [
      'screenshot upload, قرص',
      serviceFails('/screenshots/batch', 507, 'القرص ممتلئ'),
      'خطأ في التخزين (القرص ممتلئ؟): القرص ممتلئ',
      true,
    ],
    [
      'screenshot upload, timeout',
      serviceFails('/screenshots/batch', 504, 'Gateway Timeout'),
      'خطأ في الشبكة: Gateway Timeout',
      true,
    ],
    [
      'screenshot upload, corrupt',
      serviceFails('/screenshots/batch', 422, 'File is Corrupt'),
      'ملف تالف: File is Corrupt',
      true,
    ],
    ['screenshot upload, تالف', serviceFails('/screenshots/batch', 422, 'ملف تالف'), 'ملف تالف: ملف تالف', true],
    [
      'permission before disk',
      serviceFails('/screenshots/batch', 500, 'disk permission'),
      'خطأ في الصلاحيات: disk permission',
      true,
    ],
    ['any other message', serviceFails('/segments/batch', 500, 'Contract closed'), 'Contract closed', true],
  ])('%s: the placeholder pair is stored', async (_what, setup, message, online) => {
    // Every reading of the wall clock is 5 s after the one before; the failure time is the last.
    let clock = RUN_END;
    shell = installMemoryShell({ now: () => clock });
    setup(shell);
    const recorder = captureOutput({ online: () => online, now: () => (clock += 5_000) });
    await cycle.runCaptureCycle(captureInput(), recorder.output);

    const placeholder = shell.segments.at(-1);
    expect(placeholder).toMatchObject({
      session_id: 'ses_1',
      contract_id: 12,
      started_at: '2026-12-14T09:00:00.000Z',
      ended_at: new Date(clock).toISOString(),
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
    });
    expect(shell.screenshots.at(-1)).toMatchObject({
      contract_id: 12,
      segment_local_uuid: placeholder?.local_uuid,
      captured_at: placeholder?.ended_at,
      monitor_index: 0,
      width: 0,
      height: 0,
      sha256: '',
      file_path: '',
      status: 'pending',
    });
    expect(recorder.lastError()).toBe(message);
    expect(recorder.writes).toMatchObject({ pending: [true, false], lastCaptureAt: placeholder?.ended_at });
    expect(recorder.writes.refreshes).toBeGreaterThan(0);
    await vi.waitFor(() => expect(notified()).toHaveLength(1));
  });

  it('keeps the run’s files on disk, unqueued, when the upload fails', async () => {
    shell = installMemoryShell({ now: () => RUN_END });
    service.fail('/screenshots/batch', 500, 'Disk full');
    await cycle.runCaptureCycle(captureInput(), captureOutput().output);
    expect(shell.files.size).toBe(1);
    expect(shell.screenshots.map((row) => row.file_path)).toEqual(['']);
    // The segment reached the service before the failure; the placeholder goes as a second one later.
    expect(service.bodies('/segments/batch')).toHaveLength(1);
    expect(shell.segments).toHaveLength(1);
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
});
