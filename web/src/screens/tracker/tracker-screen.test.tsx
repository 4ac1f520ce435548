import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import { Blob as NodeBlob } from 'node:buffer';
import type { ReactNode } from 'react';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TrackerEnv } from './tracker-env';
import { installMemoryShell, sha256Hex, type MemoryShell } from './test/memory-shell';
import { startTrackerService, type TrackerService } from './test/tracker-service';

// The whole screen in a window: the real client against a local service, the bridge replaced by one
// that keeps an in-memory queue, real timers (the clock ticks every second).

let service: TrackerService;
let shell: MemoryShell;

beforeAll(async () => {
  service = await startTrackerService();
  // jsdom's FormData and Blob do not travel through Node's fetch, so the bodies are made of Node's.
  // Node's fetch takes a Blob it does not know as its constructor's for a plain blob-like value.
  const NodeFormData = (await new Response(new URLSearchParams('a=1')).formData()).constructor;
  vi.stubGlobal('FormData', NodeFormData);
  vi.stubGlobal(
    'Blob',
    class {
      constructor(parts: BlobPart[], options?: BlobPropertyBag) {
        return new NodeBlob(parts as never, options);
      }
    },
  );
  let previews = 0;
  URL.createObjectURL = () => `blob:preview-${++previews}`;
  URL.revokeObjectURL = () => undefined;
});
afterAll(async () => {
  vi.unstubAllGlobals();
  await service.close();
});
beforeEach(() => {
  service.reset();
  localStorage.clear();
  shell = installMemoryShell();
});
afterEach(async () => {
  // A run under way would go on after the screen, against the next test's bridge.
  await waitFor(() => expect(screen.queryByText('قيد التنفيذ')).toBeNull());
  cleanup();
  shell.remove();
  vi.unstubAllEnvs();
});

async function loadScreen() {
  vi.stubEnv('VITE_WEB_BASE', service.url);
  vi.resetModules();
  const { sessionStore } = await import('../../lib/session-store');
  sessionStore
    .getState()
    .setSession({ accessToken: 'tok', refreshToken: null, expiresAt: null, user: { name: 'سارة المطيري' } });
  // The window's own client, refetching on focus and reconnection, without its retries.
  const queryClient = (await import('../../app/query-client')).makeQueryClient();
  queryClient.setDefaultOptions({ queries: { ...queryClient.getDefaultOptions().queries, retry: false } });
  return { queryClient, ...(await import('./tracker-screen')), ...(await import('./use-tracker-state')) };
}

async function showTracker(path = '/tracker?contractId=12', env: Partial<TrackerEnv> = {}) {
  const { queryClient, TrackerScreen } = await loadScreen();
  queries = queryClient;
  const router = createMemoryRouter([{ path: '/tracker', element: <TrackerScreen env={env} /> }], {
    initialEntries: [path],
  });
  render(
    <QueryClientProvider client={queryClient}>
      <RouterProvider router={router} />
    </QueryClientProvider>,
  );
  return { queryClient };
}

const primary = () => screen.getByRole('button', { name: /^(بدء التتبع|إيقاف التتبع الآن)$/ }) as HTMLButtonElement;
const posted = (path: string) => service.bodies(path);
const count = (path: string) => service.requests.filter((request) => request.url.endsWith(path)).length;
const notifications = () =>
  shell.callsOf('plugin:notification|notify').map((call) => (call.args.options as { body: string }).body);
const figure = (caption: string) => screen.getByText(caption).nextElementSibling?.textContent;

let queries: QueryClient;

/** Starts once the configuration is in, so that its arrival does not restart the schedule. */
async function startSession() {
  await waitFor(() => expect(queries.getQueryData(['config'])).toBeDefined());
  await waitFor(() => expect(primary().disabled).toBe(false));
  fireEvent.click(primary());
  await waitFor(() => expect(primary().textContent).toBe('إيقاف التتبع الآن'));
}

describe('TrackerScreen session', () => {
  it('starts a session, uploads its first capture at once, and stops', async () => {
    await showTracker();
    expect(await screen.findByText('جاهز للبدء')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'تصميم الموقع' })).toBeTruthy();
    expect(screen.getByText('وقت يدوي متاح')).toBeTruthy();
    expect(screen.getByText('00 س · 00 د · 00 ث')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('بماذا تعمل الآن؟'), { target: { value: '  Design review  ' } });

    await startSession();
    await waitFor(() => expect(count('/screenshots/batch')).toBe(1));

    const [start] = posted('/sessions/start');
    expect(Object.keys(start ?? {})).toEqual(['contract_id', 'device_id', 'started_at', 'task_name']);
    expect(start).toMatchObject({ contract_id: 12, task_name: 'Design review' });
    expect(start?.device_id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const [batch] = posted('/segments/batch');
    expect(batch).toMatchObject({ session_id: 'ses_1', contract_id: 12 });
    const [form] = await service.screenshotForms();
    expect(form?.[7]?.value).toBe(sha256Hex(form?.[8]?.bytes ?? []));
    expect(shell.files.size).toBe(0);
    await waitFor(() => expect(notifications()).toHaveLength(2));
    expect(notifications()[0]).toBe('بدأت تتبع عقد: تصميم الموقع');
    expect(notifications()[1]).toMatch(/^عقد: تصميم الموقع • \d\d:\d\d • جاهزة للمراجعة$/);
    await waitFor(() => expect(screen.getByText('جاهز')).toBeTruthy());
    expect(screen.getByText('التتبع نشط')).toBeTruthy();
    expect(screen.getByAltText('Latest capture (local)')).toBeTruthy();
    expect(screen.queryByText('لم يتم بعد')).toBeNull();

    fireEvent.click(primary());
    await waitFor(() => expect(primary().textContent).toBe('بدء التتبع'));
    expect(posted('/sessions/stop')).toEqual([{ session_id: 'ses_1', stopped_at: expect.any(String) }]);
    expect(screen.getByText('00 س · 00 د · 00 ث')).toBeTruthy();
    expect(screen.getByText('معلق')).toBeTruthy();
    expect(screen.getByText('اللقطة التالية بعد معلق')).toBeTruthy();
    expect(screen.getAllByText('لم يتم بعد').length).toBeGreaterThan(0);
    expect(screen.queryByAltText('Latest capture (local)')).toBeNull();
  });

  it('a failed start shows nothing and the button works again at once', async () => {
    await showTracker();
    service.fail('/sessions/start', 500, 'down');
    await waitFor(() => expect(primary().disabled).toBe(false));
    fireEvent.click(primary());
    await waitFor(() => expect(posted('/sessions/start')).toHaveLength(1));
    await waitFor(() => expect(primary().disabled).toBe(false));
    expect(primary().textContent).toBe('بدء التتبع');
    await startSession();
    expect(posted('/sessions/start')).toHaveLength(2);
  });

  it('offline: the run waits in the queue, and the network’s return delivers it', async () => {
    let online = false;
    await showTracker('/tracker?contractId=12', { online: () => online });
    expect(await screen.findByText('وضع عدم الاتصال')).toBeTruthy();
    await startSession();
    await waitFor(() =>
      expect(screen.getByText('سيتم حفظ اللقطات محلياً ورفعها عند عودة الاتصال (1 شرائح، 1 لقطة)')).toBeTruthy(),
    );
    expect(figure('عناصر بانتظار الرفع')).toBe('1 شرائح · 1 لقطات');
    expect(posted('/segments/batch')).toEqual([]);
    expect(shell.files.size).toBe(1);

    online = true;
    act(() => {
      window.dispatchEvent(new Event('online'));
      window.dispatchEvent(new Event('online'));
    });
    await waitFor(() => expect(figure('عناصر بانتظار الرفع')).toBe('0 شرائح · 0 لقطات'));
    expect(screen.queryByText('وضع عدم الاتصال')).toBeNull();
    expect(posted('/segments/batch')).toHaveLength(1);
    expect(count('/screenshots/batch')).toBe(1);
    expect([shell.segments[0]?.status, shell.screenshots[0]?.status, shell.files.size]).toEqual([
      'uploaded',
      'uploaded',
      0,
    ]);
  });

  it('stops a session whose contract lost its funds, asking again each second while the stop fails', async () => {
    const { queryClient } = await showTracker();
    await startSession();
    await waitFor(() => expect(count('/screenshots/batch')).toBe(1));

    service.state.contracts[0] = { ...service.state.contracts[0]!, funds_ok: false, block_reason: null };
    service.fail('/sessions/stop', 'drop');
    await act(() => queryClient.refetchQueries({ queryKey: ['contracts'] }));
    await waitFor(() => expect(primary().textContent).toBe('بدء التتبع'), { timeout: 3000 });
    expect(count('/sessions/stop')).toBe(2);
    expect(primary().disabled).toBe(true);
    expect(screen.getAllByText('رصيد المحفظة غير كافٍ لتشغيل التتبع.').length).toBeGreaterThan(0);
    expect(screen.getByText('محجوب بسبب الرصيد')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'إضافة وقت يدوي' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('a window focused without having been hidden fetches the contracts again and stops a blocked session', async () => {
    await showTracker();
    await startSession();
    await waitFor(() => expect(count('/screenshots/batch')).toBe(1));
    const fetched = count('/contracts');

    service.state.contracts[0] = { ...service.state.contracts[0]!, funds_ok: false, block_reason: null };
    act(() => window.dispatchEvent(new FocusEvent('focus')));
    await waitFor(() => expect(primary().textContent).toBe('بدء التتبع'));
    expect(document.visibilityState).toBe('visible');
    expect(count('/contracts')).toBe(fetched + 1);
    expect(posted('/sessions/stop')).toHaveLength(1);
  });

  it('a forced update holds back the start until "لاحقاً"; another version shows the badge', async () => {
    service.state.version = { latest_version: '1.2.0', force_update: true };
    await showTracker();
    expect(await screen.findByRole('dialog', { name: 'تحديث مطلوب' })).toBeTruthy();
    expect(screen.getByText('تحديث متاح')).toBeTruthy();
    expect(primary().disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'لاحقاً' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    await waitFor(() => expect(primary().disabled).toBe(false));
  });

  it('new week figures after an upload and a focus take no second capture', async () => {
    await showTracker();
    await startSession();
    await waitFor(() => expect(count('/screenshots/batch')).toBe(1));
    // The service counted the segment's 10 minutes into the contract's week.
    expect(service.state.contracts[0]?.week_summary?.used_minutes).toBe(10);
    expect(figure('هذا الأسبوع')).toBe('0د / 0د');
    const fetched = count('/contracts');

    act(() => window.dispatchEvent(new FocusEvent('focus')));
    await waitFor(() => expect(figure('هذا الأسبوع')).toBe('10د / 40س'));
    expect(count('/contracts')).toBe(fetched + 1);
    // A restart would have begun a run in the same rendering.
    expect(screen.queryByText('قيد التنفيذ')).toBeNull();
    expect(shell.callsOf('capture_screenshot')).toHaveLength(1);
    const spans = posted('/segments/batch')
      .flatMap((batch) => batch.segments as { started_at: string; ended_at: string }[])
      .map((segment) => [Date.parse(segment.started_at), Date.parse(segment.ended_at)] as const);
    expect(spans).toHaveLength(1);
    spans.slice(1).forEach(([start], index) => expect(start).toBeGreaterThanOrEqual(spans[index]![1]));
  });

  it('the week turning at Monday 00:00 takes no capture; the next run counts in the new week', async () => {
    let clock = new Date(2026, 11, 13, 23, 59, 58).getTime();
    await showTracker('/tracker?contractId=12', { now: () => clock });
    await startSession();
    await waitFor(() => expect(count('/screenshots/batch')).toBe(1));
    clock = new Date(2026, 11, 14, 0, 0, 0, 500).getTime();
    const diaries = () =>
      service.requests.filter((request) => request.url.includes('/work-diary')).map((request) => request.url);
    await waitFor(() => expect(diaries().some((url) => url.endsWith('week=2026-W51'))).toBe(true), {
      timeout: 3000,
    });
    expect(diaries().some((url) => url.endsWith('week=2026-W50'))).toBe(true);
    expect(screen.queryByText('قيد التنفيذ')).toBeNull();
    expect(count('/screenshots/batch')).toBe(1);
  });
});

describe('TrackerScreen another contract opened during a session', () => {
  const openMobileApp: Record<string, () => void> = {
    'back to the list and a click': () => {
      fireEvent.click(screen.getByRole('button', { name: 'عودة إلى قائمة العقود' }));
      expect(screen.getByText('التتبع نشط')).toBeTruthy();
      fireEvent.click(screen.getByText('Mobile App'));
    },
    'Enter in the search field': () => {
      const search = screen.getByPlaceholderText('ابحث عن العقود أو العملاء');
      fireEvent.change(search, { target: { value: 'acme' } });
      fireEvent.keyDown(search, { key: 'Enter' });
    },
  };
  const sessionIdOf = (contractId: number) =>
    Object.entries(service.state.sessions)
      .filter(([, contract]) => contract === contractId)
      .at(-1)?.[0];

  it.each(Object.keys(openMobileApp))('%s: every run and the stop name the session’s own contract', async (how) => {
    let clock = Date.now();
    const { queryClient } = await showTracker('/tracker?contractId=12', { now: () => clock });
    await startSession();
    await waitFor(() => expect(count('/screenshots/batch')).toBe(1));
    const sessionId = sessionIdOf(12);

    openMobileApp[how]!();
    expect(screen.getByRole('heading', { name: 'Mobile App' })).toBeTruthy();
    expect(screen.getByText('التتبع نشط لعقد آخر')).toBeTruthy();
    expect(screen.getByText('الجلسة الحالية لعقد "تصميم الموقع". أوقفها قبل بدء هذا العقد.')).toBeTruthy();
    expect(screen.getByText('التتبع نشط: تصميم الموقع')).toBeTruthy();
    expect([primary().textContent, primary().disabled]).toEqual(['بدء التتبع', true]);
    expect(screen.getByText('00 س · 00 د · 00 ث')).toBeTruthy();

    // A run while the other contract is shown: a minute on, the configuration changes.
    clock += 61_000;
    service.state.config = { ...service.state.config, capture_all_monitors: true };
    await act(() => queryClient.refetchQueries({ queryKey: ['config'] }));
    await waitFor(() => expect(count('/screenshots/batch')).toBe(2));

    fireEvent.click(screen.getByRole('button', { name: 'عرض الجلسة' }));
    expect(screen.getByRole('heading', { name: 'تصميم الموقع' })).toBeTruthy();
    await waitFor(() => expect(primary().disabled).toBe(false));
    fireEvent.click(primary());
    await waitFor(() => expect(primary().textContent).toBe('بدء التتبع'));

    const batches = posted('/segments/batch');
    expect(batches.map((batch) => [batch.session_id, batch.contract_id])).toEqual([
      [sessionId, 12],
      [sessionId, 12],
    ]);
    const [first, second] = batches.map((batch) => (batch.segments as { started_at: string; ended_at: string }[])[0]);
    expect(second?.started_at).toBe(first?.ended_at);
    expect(posted('/sessions/stop')).toEqual([{ session_id: sessionId, stopped_at: expect.any(String) }]);
    // Nothing refused: no placeholder and nothing left for the re-upload.
    expect([shell.segments, shell.screenshots]).toEqual([[], []]);
    await waitFor(() =>
      expect(notifications().filter((body) => body.startsWith('عقد: تصميم الموقع •'))).toHaveLength(2),
    );
    expect(screen.queryByText('التتبع نشط: تصميم الموقع')).toBeNull();
  });

  it('the stop on block follows the session’s contract, not the one shown', async () => {
    service.state.contracts[1] = { ...service.state.contracts[1]!, funds_ok: false, block_reason: 'الرصيد نفد' };
    const { queryClient } = await showTracker();
    await startSession();
    await waitFor(() => expect(count('/screenshots/batch')).toBe(1));

    openMobileApp['back to the list and a click']!();
    expect(screen.getByText('الرصيد نفد', { selector: '[role="alert"]' })).toBeTruthy();
    await act(() => queryClient.refetchQueries({ queryKey: ['contracts'] }));
    expect(posted('/sessions/stop')).toEqual([]);
    expect(screen.getByText('التتبع نشط لعقد آخر')).toBeTruthy();

    service.state.contracts[0] = { ...service.state.contracts[0]!, funds_ok: false, block_reason: null };
    await act(() => queryClient.refetchQueries({ queryKey: ['contracts'] }));
    await waitFor(() => expect(screen.queryByText('التتبع نشط لعقد آخر')).toBeNull());
    expect(posted('/sessions/stop')).toEqual([{ session_id: sessionIdOf(12), stopped_at: expect.any(String) }]);
  });
});

describe('TrackerScreen contracts and queue', () => {
  it('searches, picks the first match with Enter, and keeps the selection behind an empty search', async () => {
    await showTracker('/tracker');
    expect(await screen.findByText('2 عقد')).toBeTruthy();
    expect(figure('العقود المحملة')).toBe('2');
    const search = screen.getByPlaceholderText('ابحث عن العقود أو العملاء');
    fireEvent.change(search, { target: { value: '  ACME ' } });
    expect(screen.getByText('1 عقد')).toBeTruthy();
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(screen.getByRole('heading', { name: 'Mobile App' })).toBeTruthy();

    fireEvent.change(search, { target: { value: 'nothing like it' } });
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(screen.getByText('لا توجد عقود مفتوحة حالياً')).toBeTruthy();
    fireEvent.change(search, { target: { value: '' } });
    expect(screen.getByRole('heading', { name: 'Mobile App' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'عودة إلى قائمة العقود' }));
    fireEvent.click(screen.getByText('تصميم الموقع'));
    expect(screen.getByRole('heading', { name: 'تصميم الموقع' })).toBeTruthy();
    expect(screen.getByText('سارة المطيري')).toBeTruthy();
  });

  // Contracts 1, 7 and 1000 as well, so that any reading of the text as a number but a whole one selects one.
  it.each(['99', 'abc', '12abc', '12.9', '1e3', '%207', '7%20'])(
    '/tracker?contractId=%s shows the list',
    async (value) => {
      service.state.contracts.push({ id: 1 }, { id: 7 }, { id: 1000 });
      await showTracker(`/tracker?contractId=${value}`);
      expect(await screen.findByText('العقود الجاهزة للتتبع')).toBeTruthy();
      expect(screen.getByText('5 عقد')).toBeTruthy();
    },
  );

  it('shows dead letters, and "حذف الكل" purges those older than a minute', async () => {
    const native = await import('../../lib/native');
    const row = {
      contract_id: 12,
      segment_local_uuid: 's',
      captured_at: '2026-12-14T09:30:00.000Z',
      monitor_index: 0,
      width: 1,
      height: 1,
      sha256: '',
    };
    await native.enqueueScreenshot({
      ...row,
      local_uuid: 'old-dead',
      file_path: '',
      status: 'dead',
      attempts: 5,
      last_attempt_at: Date.now() - 300_000,
    });
    await native.enqueueScreenshot({
      ...row,
      local_uuid: 'new-dead',
      file_path: '',
      status: 'dead',
      attempts: 5,
      last_attempt_at: Date.now() - 20_000,
    });
    await showTracker();

    expect(await screen.findByText('0 شرائح و 2 لقطة تحتاج مراجعة')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'عرض التفاصيل' }));
    const dialog = screen.getByRole('dialog', { name: 'العناصر الفاشلة (Dead Letter Queue)' });
    expect(within(dialog).getAllByText('ملف مفقود')).toHaveLength(2);
    fireEvent.click(within(dialog).getByRole('button', { name: 'حذف الكل' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(screen.getByText('0 شرائح و 1 لقطة تحتاج مراجعة')).toBeTruthy();
    expect(shell.screenshots.map((entry) => entry.local_uuid)).toEqual(['new-dead']);
  });

  it('keeps the manual-time values across closing and opening', async () => {
    await showTracker();
    fireEvent.click(await screen.findByRole('button', { name: 'إضافة وقت يدوي' }));
    fireEvent.change(screen.getByPlaceholderText('مثال: 30'), { target: { value: '45' } });
    fireEvent.change(screen.getByPlaceholderText('ماذا أنجزت؟'), { target: { value: 'مراجعة' } });
    fireEvent.click(screen.getByRole('button', { name: 'إلغاء' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'إضافة وقت يدوي' }));
    expect((screen.getByPlaceholderText('مثال: 30') as HTMLInputElement).value).toBe('45');
    expect((screen.getByPlaceholderText('ماذا أنجزت؟') as HTMLTextAreaElement).value).toBe('مراجعة');
  });
});

it('useTrackerState hands out its view model keys in order', async () => {
  const { queryClient, useTrackerState } = await loadScreen();
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={queryClient}>{children}</QueryClientProvider>
  );
  const { result } = renderHook(() => useTrackerState(), { wrapper });
  expect(Object.keys(result.current)).toEqual([
    'user',
    'contracts',
    'isLoading',
    'error',
    'search',
    'setSearch',
    'filteredContracts',
    'selectedContractId',
    'setSelectedContractId',
    'selectedContract',
    'showTracking',
    'hasRemoteUpdate',
    'activeSessionId',
    'isOnline',
    'pendingSegments',
    'pendingScreenshots',
    'forceUpdate',
    'setForceUpdate',
    'hasDeadItems',
    'deadSegments',
    'deadScreenshots',
    'todayMinutes',
    'weeklyUsed',
    'weeklyTotal',
    'weeklyPercent',
    'liveActivityPercent',
    'lastCaptureLabel',
    'localScreenshotPreview',
    'latestScreenshot',
    'captureError',
    'screenPermission',
    'recentSegments',
    'taskName',
    'setTaskName',
    'fundsBlocked',
    'setShowManualModal',
    'nextCaptureLabel',
    'capturePending',
    'timerHrsMins',
    'nextCapturePercent',
    'handlePrimaryControl',
    'startStopDisabled',
    'showManualModal',
    'manualDuration',
    'setManualDuration',
    'manualNote',
    'setManualNote',
    'showDeadLetterModal',
    'setShowDeadLetterModal',
    'blockReason',
    'formatMinutesPretty',
    'clearDeadLetterQueue',
    'trackedContract',
  ]);
  await waitFor(() => expect(result.current.screenPermission).toEqual({ granted: true, platform: 'linux' }));
});
