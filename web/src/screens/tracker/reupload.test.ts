// @vitest-environment node
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { QueueSnapshot, ScreenshotRow, SegmentRow } from '../../lib/native';
import type * as CaptureCycle from './capture-cycle';
import type * as Reupload from './reupload';
import { captureInput, captureOutput, prepareNodeClient, uuidSequence } from './test/harness';
import { installMemoryShell, pngBytes, sha256Hex, type MemoryShell } from './test/memory-shell';
import { screenshotPartNames } from '../../test/screenshot-parts';
import { startTrackerService, type TrackerService } from './test/tracker-service';

const NOW = Date.UTC(2026, 11, 14, 10, 0, 0);
const LONG_AGO = NOW - 3_600_000;

let service: TrackerService;
let reupload: typeof Reupload;
let cycle: typeof CaptureCycle;
let shell: MemoryShell;
let clock: number;

beforeAll(async () => {
  service = await startTrackerService();
  await prepareNodeClient(service.url);
  reupload = await import('./reupload');
  cycle = await import('./capture-cycle');
});
afterAll(() => service.close());
beforeEach(() => {
  service.reset();
  clock = NOW;
  shell = installMemoryShell({ now: () => clock });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => shell.remove());

function segmentRow(fields: Partial<SegmentRow> = {}): SegmentRow {
  return {
    local_uuid: 'seg-1',
    session_id: 'ses_1',
    contract_id: 12,
    started_at: '2026-12-14T09:20:00.000Z',
    ended_at: '2026-12-14T09:30:00.000Z',
    duration_seconds: 600,
    keyboard_count: 4,
    mouse_count: 6,
    active_percent: 50,
    idle_seconds: 10,
    is_manual: false,
    is_low_activity: false,
    memo: null,
    attempts: 0,
    last_attempt_at: null,
    status: 'pending',
    sha256: null,
    ...fields,
  };
}

function screenshotRow(fields: Partial<ScreenshotRow> = {}): ScreenshotRow {
  const bytes = pngBytes(7);
  const path = '/data/com.velkor.tracker.pro/captures/capture-a-0.bin';
  shell.files.set(path, bytes);
  return {
    local_uuid: 'shot-1',
    contract_id: 12,
    segment_local_uuid: 'seg-1',
    captured_at: '2026-12-14T09:30:00.000Z',
    monitor_index: 0,
    width: 1920,
    height: 1080,
    sha256: sha256Hex(bytes),
    file_path: path,
    attempts: 0,
    last_attempt_at: null,
    status: 'pending',
    ...fields,
  };
}

async function enqueue(segments: SegmentRow[], screenshots: ScreenshotRow[]) {
  const native = await import('../../lib/native');
  for (const row of segments) await native.enqueueSegment(row);
  for (const row of screenshots) await native.enqueueScreenshot(row);
  shell.calls.length = 0;
}

function pass(random = () => 0.5) {
  const seen = { views: [] as QueueSnapshot[], errors: [] as string[], stale: [] as number[] };
  const reuploadQueue = reupload.createReuploadQueue({
    env: { now: () => clock, random },
    setQueueView: (view) => seen.views.push(view),
    setCaptureError: (message) => seen.errors.push(message),
    markDiaryStale: (contractId) => seen.stale.push(contractId),
  });
  return { seen, reuploadQueue };
}

const row = (kind: 'segment' | 'screenshot') => (kind === 'segment' ? shell.segments[0] : shell.screenshots[0]);
const posted = (path: string) => service.requests.filter((request) => request.url.endsWith(path)).length;

describe('reuploadQueue counting and dead letters', () => {
  type Case = [
    what: string,
    kind: 'segment' | 'screenshot',
    fields: Partial<SegmentRow & ScreenshotRow>,
    failure: (() => void) | null,
    expected: { status: string; attempts: number; sent: number; error?: string },
  ];
  const serviceFails = (path: string, status: number | 'drop', message?: string) => () =>
    service.fail(path, status, message);
  const nativeFails = (name: string, text: string) => () => shell.fail(name, text);
  const DEAD_SHOT = 'إحدى اللقطات تالفة أو مفقودة وتم وضعها في حالة متوقفة.';

  it.each<Case>([
    ['segment uploaded', 'segment', {}, null, { status: 'uploaded', attempts: 0, sent: 1 }],
    [
      'segment, network failure: not counted',
      'segment',
      {},
      serviceFails('/segments', 'drop'),
      { status: 'pending', attempts: 0, sent: 1 },
    ],
    [
      'segment, an answer in the words of a time-out: counted, the service answered',
      'segment',
      {},
      serviceFails('/segments', 500, 'انتهت مهلة الاتصال بالخادم. تحقق من اتصال الإنترنت.'),
      { status: 'pending', attempts: 1, sent: 1 },
    ],
    ...[502, 503, 504, 429].map<Case>((status) => [
      `segment, the service answers ${status} (not now): not counted`,
      'segment',
      { attempts: 4, last_attempt_at: LONG_AGO },
      serviceFails('/segments', status),
      { status: 'pending', attempts: 4, sent: 1 },
    ]),
    [
      'segment refused once',
      'segment',
      {},
      serviceFails('/segments', 500),
      { status: 'pending', attempts: 1, sent: 1 },
    ],
    [
      'segment refused a fourth time',
      'segment',
      { attempts: 3, last_attempt_at: LONG_AGO },
      serviceFails('/segments', 422),
      { status: 'pending', attempts: 4, sent: 1 },
    ],
    [
      'segment refused a fifth time: dead, no text',
      'segment',
      { attempts: 4, last_attempt_at: LONG_AGO },
      serviceFails('/segments', 500),
      { status: 'dead', attempts: 5, sent: 1 },
    ],
    [
      'segment accepted but not marked: not counted',
      'segment',
      {},
      nativeFails('queue_mark_uploaded', 'db error: locked'),
      { status: 'pending', attempts: 0, sent: 1 },
    ],
    [
      'dead segment: never sent',
      'segment',
      { status: 'dead', attempts: 5 },
      null,
      { status: 'dead', attempts: 5, sent: 0 },
    ],
    [
      'segment tried 8 s ago: not due',
      'segment',
      { attempts: 1, last_attempt_at: NOW - 8_000 },
      null,
      { status: 'pending', attempts: 1, sent: 0 },
    ],
    [
      'segment tried 16 s ago: due',
      'segment',
      { attempts: 1, last_attempt_at: NOW - 16_000 },
      null,
      { status: 'uploaded', attempts: 1, sent: 1 },
    ],
    [
      'segment tried an hour "ahead" (the clock was set back): due',
      'segment',
      { attempts: 1, last_attempt_at: NOW + 3_600_000 },
      null,
      { status: 'uploaded', attempts: 1, sent: 1 },
    ],
    ['screenshot uploaded', 'screenshot', {}, null, { status: 'uploaded', attempts: 0, sent: 1 }],
    [
      'placeholder screenshot: dead at once, never sent',
      'screenshot',
      { file_path: '', sha256: '' },
      null,
      { status: 'dead', attempts: 1, sent: 0, error: 'تم تجاهل لقطة مفقودة من القرص.' },
    ],
    [
      'screenshot, network failure: not counted',
      'screenshot',
      { attempts: 4, last_attempt_at: LONG_AGO },
      serviceFails('/screenshots', 'drop'),
      { status: 'pending', attempts: 4, sent: 1 },
    ],
    [
      'screenshot, the service answers 503 (not now): not counted',
      'screenshot',
      { attempts: 4, last_attempt_at: LONG_AGO },
      serviceFails('/screenshots', 503, 'Service Unavailable'),
      { status: 'pending', attempts: 4, sent: 1 },
    ],
    [
      'screenshot file gone: counted',
      'screenshot',
      { file_path: '/data/com.velkor.tracker.pro/captures/gone.bin' },
      null,
      { status: 'pending', attempts: 1, sent: 0 },
    ],
    [
      'screenshot file gone a fifth time: dead',
      'screenshot',
      { file_path: '/data/com.velkor.tracker.pro/captures/gone.bin', attempts: 4, last_attempt_at: LONG_AGO },
      null,
      { status: 'dead', attempts: 5, sent: 0, error: DEAD_SHOT },
    ],
    [
      'screenshot corrupt a fifth time: dead',
      'screenshot',
      { attempts: 4, last_attempt_at: LONG_AGO },
      serviceFails('/screenshots', 422, 'corrupt'),
      { status: 'dead', attempts: 5, sent: 1, error: DEAD_SHOT },
    ],
    [
      'screenshot refused a third time',
      'screenshot',
      { attempts: 2, last_attempt_at: LONG_AGO },
      serviceFails('/screenshots', 500),
      { status: 'pending', attempts: 3, sent: 1 },
    ],
  ])('%s', async (_what, kind, fields, failure, expected) => {
    if (kind === 'segment') await enqueue([segmentRow(fields)], []);
    else await enqueue([], [screenshotRow(fields)]);
    failure?.();
    const { seen, reuploadQueue } = pass();
    await reuploadQueue();

    expect(row(kind)).toMatchObject({ status: expected.status, attempts: expected.attempts });
    expect(posted(kind === 'segment' ? '/segments/batch' : '/screenshots/batch')).toBe(expected.sent);
    expect(seen.errors).toEqual(expected.error ? [expected.error] : []);
    if (expected.status === 'uploaded') expect(seen.stale).toEqual([12]);
    if (expected.status === 'pending' && expected.attempts === (fields.attempts ?? 0)) {
      // Not counted: the row may be tried again exactly as before.
      expect(row(kind)?.last_attempt_at).toBe(fields.last_attempt_at ?? null);
    }
  });

  it.each(['segment', 'screenshot'] as const)(
    'a %s the service accepted is marked by a later pass, never sent again',
    async (kind) => {
      if (kind === 'segment') await enqueue([segmentRow()], []);
      else await enqueue([], [screenshotRow()]);
      shell.fail('queue_mark_uploaded', 'db error: locked', 1);
      const { reuploadQueue } = pass();
      await reuploadQueue();
      expect(row(kind)).toMatchObject({ status: 'pending', attempts: 0 });
      await reuploadQueue();
      expect(row(kind)).toMatchObject({ status: 'uploaded', attempts: 0 });
      expect(posted(kind === 'segment' ? '/segments/batch' : '/screenshots/batch')).toBe(1);
    },
  );

  it('an attempt 12 s after the last is due or not by the draw', async () => {
    await enqueue([segmentRow({ attempts: 1, last_attempt_at: NOW - 12_000 })], []);
    await pass(() => 0.9).reuploadQueue(); // waits 14.5 s
    expect(posted('/segments/batch')).toBe(0);
    await pass(() => 0).reuploadQueue(); // waits 10 s
    expect(posted('/segments/batch')).toBe(1);
  });

  it('sends one screenshot per body at index 0 and the queue deletes its file', async () => {
    const first = screenshotRow({ local_uuid: 'shot-1' });
    await enqueue([], [first, { ...screenshotRow({ local_uuid: 'shot-2' }), file_path: '/data/x/capture-b-1.bin' }]);
    shell.files.set('/data/x/capture-b-1.bin', pngBytes(9));
    await pass().reuploadQueue();
    const forms = await service.screenshotForms();
    expect(forms.map((form) => form.map((part) => part.name))).toEqual([
      screenshotPartNames(1),
      expect.arrayContaining(['metadata[0][local_uuid]', 'files[]']),
    ]);
    expect(forms.map((form) => form[0]?.value)).toEqual(['shot-1', 'shot-2']);
    expect(forms[0]?.[8]).toMatchObject({ fileName: 'screenshot-shot-1.png', type: 'image/png', bytes: pngBytes(7) });
    expect(shell.files.size).toBe(0);
  });
});

describe('reuploadQueue passes', () => {
  it('goes through every entry when the network drops, counting none', async () => {
    await enqueue(
      [segmentRow({ local_uuid: 'a' }), segmentRow({ local_uuid: 'b', attempts: 4, last_attempt_at: LONG_AGO })],
      [screenshotRow()],
    );
    service.fail('/', 'drop', undefined, 10);
    const { seen, reuploadQueue } = pass();
    await reuploadQueue();
    expect(posted('/segments/batch') + posted('/screenshots/batch')).toBe(3);
    expect([...shell.segments, ...shell.screenshots].map((entry) => [entry.status, entry.attempts])).toEqual([
      ['pending', 0],
      ['pending', 4],
      ['pending', 0],
    ]);
    expect(seen.views).toHaveLength(2);
  });

  it('reads the queue again for screenshots, and sends them whatever became of their segment', async () => {
    await enqueue([segmentRow({ status: 'dead', attempts: 5 }), segmentRow({ local_uuid: 'seg-2' })], []);
    service.onRequest((path) => {
      // Stored while the segments go out: the fresh snapshot brings it into the same pass.
      if (path === '/segments/batch') shell.screenshots.push({ ...screenshotRow(), id: 99 });
    });
    service.fail('/segments', 500);
    const { seen, reuploadQueue } = pass();
    await reuploadQueue();
    expect(posted('/screenshots/batch')).toBe(1);
    expect(shell.screenshots[0]?.status).toBe('uploaded');
    // The first snapshot and the last are shown; the one in between is not.
    expect(seen.views.map((view) => view.screenshots.length)).toEqual([0, 0]);
  });

  it('runs one pass at a time', async () => {
    await enqueue([segmentRow()], []);
    const { reuploadQueue } = pass();
    await Promise.all([reuploadQueue(), reuploadQueue()]);
    expect(posted('/segments/batch')).toBe(1);
    await reuploadQueue();
    expect(shell.callsOf('queue_snapshot')).toHaveLength(6);
  });

  it('ends without sending when the queue cannot be read', async () => {
    await enqueue([segmentRow()], []);
    shell.fail('queue_snapshot', 'db error: disk I/O error');
    const { seen, reuploadQueue } = pass();
    await reuploadQueue();
    expect([service.requests.length, seen.views.length]).toEqual([0, 0]);
    expect(console.error).toHaveBeenCalledWith('failed loading queue', 'db error: disk I/O error');
  });

  it('stops at a failed attempt mark, leaving the rest for the next pass', async () => {
    await enqueue([segmentRow({ local_uuid: 'a' }), segmentRow({ local_uuid: 'b' })], [screenshotRow()]);
    service.fail('/segments', 500, 'refused', 2);
    shell.fail('queue_mark_attempt', 'db error: locked', 1);
    const { seen, reuploadQueue } = pass();
    await reuploadQueue();
    expect([posted('/segments/batch'), posted('/screenshots/batch')]).toEqual([1, 0]);
    expect(seen.views).toHaveLength(1);
    await reuploadQueue();
    expect(shell.segments.map((entry) => entry.attempts)).toEqual([1, 0]);
  });
});

describe('nothing a run stores is lost', () => {
  it('a run stored offline reaches the service at the next pass, files deleted afterwards', async () => {
    const recorder = captureOutput({ online: () => false });
    await cycle.runCaptureCycle(captureInput(), recorder.output);
    expect([shell.segments.length, shell.screenshots.length, shell.files.size]).toEqual([1, 1, 1]);

    // A pass while the service is unreachable counts nothing.
    service.fail('/', 'drop', undefined, 2);
    await pass().reuploadQueue();
    expect([...shell.segments, ...shell.screenshots].map((entry) => entry.attempts)).toEqual([0, 0]);

    const { seen, reuploadQueue } = pass();
    await reuploadQueue();
    const [segmentBody] = service.bodies('/segments/batch').slice(-1);
    expect(segmentBody).toMatchObject({ session_id: 'ses_1', contract_id: 12 });
    expect((segmentBody?.segments as { local_uuid: string }[])[0]?.local_uuid).toBe(shell.segments[0]?.local_uuid);
    const forms = await service.screenshotForms();
    expect(forms.at(-1)?.[7]?.value).toBe(sha256Hex(forms.at(-1)?.[8]?.bytes ?? []));
    expect(seen.views.at(-1)).toEqual({ segments: [], screenshots: [] });
    expect(shell.files.size).toBe(0);
  });

  it('a failed run’s placeholder segment is delivered and its screenshot set aside', async () => {
    service.fail('/segments', 500, 'Contract closed');
    await cycle.runCaptureCycle(captureInput(), captureOutput().output);
    const placeholder = shell.segments[0];
    expect(placeholder?.active_percent).toBe(0);

    const { seen, reuploadQueue } = pass();
    await reuploadQueue();
    expect(shell.segments[0]?.status).toBe('uploaded');
    expect(shell.screenshots[0]).toMatchObject({ status: 'dead', attempts: 1 });
    expect(seen.errors).toEqual(['تم تجاهل لقطة مفقودة من القرص.']);
  });
});

describe('a run whose upload gets no answer while the engine says online', () => {
  const NETWORK_TEXT = 'فشل الاتصال بالخادم. تحقق من اتصال الإنترنت.';
  const uuid = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
  let down = false;
  afterEach(async () => {
    if (down) await service.resume();
    down = false;
  });

  it.each<[what: string, cut: () => void, segmentAccepted: boolean, message?: string]>([
    // Each happens during the capture, before the run sends anything.
    [
      'the service stopped: connection refused',
      () => {
        down = true;
        void service.close();
      },
      false,
    ],
    ['the connection cut before the segment’s answer', () => service.fail('/segments', 'drop'), false],
    ['the connection cut after the segment was accepted', () => service.fail('/screenshots', 'drop'), true],
    [
      'the service answers 503 to the segment',
      () => service.fail('/segments', 503, 'Service Unavailable'),
      false,
      'Service Unavailable',
    ],
    ['a gateway answers 502 to the segment', () => service.fail('/segments', 502, 'Bad Gateway'), false, 'Bad Gateway'],
    [
      'a gateway times out (504) on the screenshots',
      () => service.fail('/screenshots', 504, 'Gateway Timeout'),
      true,
      'خطأ في الشبكة: Gateway Timeout',
    ],
    [
      'the service limits the rate (429) of the screenshots',
      () => service.fail('/screenshots', 429, 'Too Many Requests'),
      true,
      'Too Many Requests',
    ],
  ])(
    '%s: the run’s own rows wait in the queue, the re-upload sends each once',
    async (_what, cut, accepted, message) => {
      shell.remove();
      shell = installMemoryShell({ now: () => clock, displays: 2, duringCapture: cut });
      const recorder = captureOutput();
      const end = await cycle.runCaptureCycle(captureInput({ captureAll: true }), recorder.output);
      if (down) await service.resume();
      down = false;

      // The run's own segment, with its counts, in the queue unless the service accepted it.
      expect(shell.segments.map((row) => [row.local_uuid, row.keyboard_count, row.active_percent])).toEqual(
        accepted ? [] : [[uuid(1), 40, 75]],
      );
      expect(shell.screenshots.map((row) => [row.local_uuid, row.segment_local_uuid, row.monitor_index])).toEqual([
        [uuid(2), uuid(1), 0],
        [uuid(3), uuid(1), 1],
      ]);
      // Every file the run wrote is named by a queued row.
      expect([...shell.files.keys()].sort()).toEqual(shell.screenshots.map((row) => row.file_path).sort());
      expect(shell.files.size).toBe(2);
      expect(recorder.lastError()).toBe(message ?? NETWORK_TEXT);
      expect(recorder.writes.lastCaptureAt).toBe('2026-12-14T09:30:00.000Z');
      expect(end).toEqual({ kind: 'queued', segmentEnd: Date.parse('2026-12-14T09:30:00.000Z') });

      const segmentsBefore = service.bodies('/segments/batch').length;
      const formsBefore = (await service.screenshotForms()).length;
      await pass().reuploadQueue();
      const resent = service
        .bodies('/segments/batch')
        .slice(segmentsBefore)
        .flatMap((body) => body.segments as Record<string, unknown>[]);
      expect(resent).toEqual(
        accepted
          ? []
          : [
              expect.objectContaining({
                local_uuid: uuid(1),
                started_at: '2026-12-14T09:20:00.000Z',
                duration_seconds: 600,
                activity: { keyboard_count: 40, mouse_count: 60, active_percent: 75, idle_seconds: 30 },
              }),
            ],
      );
      const forms = (await service.screenshotForms()).slice(formsBefore);
      expect(forms.map((form) => form[0]?.value)).toEqual([uuid(2), uuid(3)]);
      expect([...shell.segments, ...shell.screenshots].every((entry) => entry.status === 'uploaded')).toBe(true);
      expect(shell.files.size).toBe(0);
    },
  );
});

describe('a screen that repeats: one capture file named by several rows', () => {
  // Every capture shows the same pixels (a locked screen over lunch), so every run writes the same file.
  type Step = 'offline run' | 'sent run' | 'refused run' | 'pass' | 'two hours on' | 'hourly cleanup';

  it.each<[what: string, steps: Step[]]>([
    ['a failed run’s cleanup', ['offline run', 'refused run']],
    ['the delete after a direct upload', ['offline run', 'sent run']],
    ['the upload mark of the other row', ['offline run', 'offline run', 'pass']],
    ['the hourly purge of an uploaded row', ['offline run', 'pass', 'two hours on', 'offline run', 'hourly cleanup']],
  ])('%s keeps the file of every pending row; each screenshot reaches the service once', async (_what, steps) => {
    shell.remove();
    shell = installMemoryShell({ now: () => clock, screen: () => 1 });
    const reuploadQueue = pass().reuploadQueue;
    const uuid = uuidSequence();
    const made: string[] = [];
    for (const step of steps) {
      if (step === 'pass') await reuploadQueue();
      else if (step === 'two hours on') clock += 7_200_000;
      else if (step === 'hourly cleanup') await (await import('../../lib/native')).cleanupQueue(60);
      else {
        if (step === 'refused run') service.fail('/segments', 422, 'Contract closed');
        const recorder = captureOutput({ online: () => step !== 'offline run', now: () => clock, uuid });
        await cycle.runCaptureCycle(captureInput(), recorder.output);
        if (step !== 'refused run') made.push(`run ${made.length}`);
      }
      const pending = shell.screenshots.filter((row) => row.status === 'pending' && row.file_path);
      expect(pending.every((row) => shell.files.has(row.file_path))).toBe(true);
    }
    clock += 60_000;
    await reuploadQueue();

    const sent = (await service.screenshotForms()).flatMap((form) =>
      form.filter((part) => part.name.endsWith('[local_uuid]')).map((part) => part.value),
    );
    // One upload per run that captured, none twice, and nothing left to send.
    expect(new Set(sent).size).toBe(sent.length);
    expect(sent).toHaveLength(made.length);
    expect(shell.screenshots.filter((row) => row.file_path && row.status !== 'uploaded')).toEqual([]);
    expect(shell.files.size).toBe(0);
  });
});

describe('a service that answers "not now" for a while', () => {
  it('three runs during a 503 outage keep their own records, delivered once it ends, nothing counted', async () => {
    service.fail('/', 503, 'Service Unavailable', Number.POSITIVE_INFINITY);
    const { seen, reuploadQueue } = pass();
    const uuid = uuidSequence();
    for (let run = 0; run < 3; run += 1) {
      const recorder = captureOutput({ now: () => clock, uuid });
      expect(await cycle.runCaptureCycle(captureInput(), recorder.output)).toMatchObject({ kind: 'queued' });
      await reuploadQueue();
      clock += 600_000;
    }
    expect(shell.segments.map((row) => [row.keyboard_count, row.active_percent, row.attempts])).toEqual(
      Array(3).fill([40, 75, 0]),
    );
    expect(shell.screenshots.map((row) => [row.attempts, shell.files.has(row.file_path)])).toEqual(
      Array(3).fill([0, true]),
    );
    const refusedBefore = service.requests.length;

    service.heal();
    await reuploadQueue();
    expect(service.requests.length).toBeGreaterThan(refusedBefore);
    const delivered = service.bodies('/segments/batch').slice(-3);
    expect(delivered.map((body) => (body.segments as { local_uuid: string }[])[0]?.local_uuid)).toEqual(
      shell.segments.map((row) => row.local_uuid),
    );
    expect([...shell.segments, ...shell.screenshots].map((row) => [row.status, row.attempts])).toEqual(
      Array(6).fill(['uploaded', 0]),
    );
    expect([shell.files.size, seen.errors]).toEqual([0, []]);
  });
});

describe('clearDeadLetterQueue', () => {
  it('purges what went dead over a minute ago with its file, keeps the rest, then closes', async () => {
    await enqueue(
      [segmentRow({ local_uuid: 'up', status: 'uploaded', last_attempt_at: NOW - 120_000 })],
      [
        screenshotRow({ local_uuid: 'old', status: 'dead', attempts: 5, last_attempt_at: NOW - 300_000 }),
        {
          ...screenshotRow({ local_uuid: 'new', status: 'dead', attempts: 5, last_attempt_at: NOW - 20_000 }),
          file_path: '/d/new.bin',
        },
      ],
    );
    shell.files.set('/d/new.bin', pngBytes(3));
    const views: QueueSnapshot[] = [];
    const close = vi.fn();
    await reupload.clearDeadLetterQueue(() => reupload.refreshQueueView((view) => views.push(view)), close);
    expect(shell.callsOf('queue_cleanup')[0]?.args).toEqual({ retentionMinutes: 1 });
    expect(shell.screenshots.map((entry) => entry.local_uuid)).toEqual(['new']);
    expect(shell.segments).toEqual([]);
    expect([...shell.files.keys()]).toEqual(['/d/new.bin']);
    expect(views.map((view) => view.screenshots.length)).toEqual([1]);
    expect(close).toHaveBeenCalledOnce();
  });

  it('keeps the dialog open and the view as it was when the cleanup fails', async () => {
    shell.fail('queue_cleanup', 'db error: locked');
    const refresh = vi.fn(async () => undefined);
    const close = vi.fn();
    await reupload.clearDeadLetterQueue(refresh, close);
    expect([refresh.mock.calls.length, close.mock.calls.length]).toEqual([0, 0]);
  });

  it('refreshQueueView keeps the view when the snapshot fails', async () => {
    shell.fail('queue_snapshot', 'db error: locked');
    const set = vi.fn();
    await reupload.refreshQueueView(set);
    expect(set).not.toHaveBeenCalled();
    expect(console.error).toHaveBeenCalledWith('queue snapshot failed', 'db error: locked');
  });
});
