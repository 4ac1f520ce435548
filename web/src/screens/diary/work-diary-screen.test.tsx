import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { QueryClientProvider } from '@tanstack/react-query';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DiaryDay, DiarySegment } from '../../lib/api/types';
import { engineOffline, resetEngineNetwork } from '../../test/engine-network';
import { sendJson, startLocalServer, type LocalServer } from '../../test/local-server';
import { addDays, startOfWeek } from './diary-week';

let server: LocalServer;

const diaryPath = (week: string) => `/api/tracker/v2/work-diary?contract_id=7&week=${week}`;
const diaryRequests = () => server.requests.filter((request) => request.url.includes('/work-diary')).map((r) => r.url);

/** The service: the contract list, and per week key the days to answer (or a failure). */
function serve(daysByWeek: Record<string, DiaryDay[] | { status: number; message: string }>, contracts = [{ id: 7 }]) {
  server.handle((request, response) => {
    if (request.url.endsWith('/contracts')) return sendJson(response, 200, contracts);
    const week = new URL(request.url, server.url).searchParams.get('week') ?? '';
    const answer = daysByWeek[week] ?? [];
    if (Array.isArray(answer)) sendJson(response, 200, { contract_id: 7, week, days: answer });
    else sendJson(response, answer.status, { message: answer.message });
  });
}

async function showDiary(today: Date) {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(today);
  vi.stubEnv('VITE_WEB_BASE', server.url);
  vi.resetModules();
  const { WorkDiaryScreen } = await import('./work-diary-screen');
  const { sessionStore } = await import('../../lib/session-store');
  const { makeQueryClient } = await import('../../app/query-client');
  sessionStore.getState().setSession({ accessToken: 'a', refreshToken: 'r', expiresAt: null, user: null });
  const queryClient = makeQueryClient();
  queryClient.setDefaultOptions({ queries: { ...queryClient.getDefaultOptions().queries, retryDelay: 0 } });
  render(
    <QueryClientProvider client={queryClient}>
      <WorkDiaryScreen />
    </QueryClientProvider>,
  );
}

const label = () => screen.getByTestId('week-label').textContent;
const pills = () => screen.getByText(/^إجمالي: /).parentElement?.textContent;
const day = (date: string) => document.querySelector(`[data-day="${date}"]`) as HTMLElement;
const press = (name: string) => act(() => fireEvent.click(screen.getByRole('button', { name })));

const segment = (fields: Partial<DiarySegment>): DiarySegment => ({
  id: 1,
  time_range: { start: '2026-12-12T09:00:00', end: '2026-12-12T09:10:00' },
  duration_minutes: 10,
  activity_percent: 50,
  is_manual: false,
  is_low_activity: false,
  screenshots: [],
  ...fields,
});
const shots = (count: number) =>
  Array.from({ length: count }, (_, index) => ({ id: index + 1, thumb_url: `${server.url}/thumbs/${index + 1}.png` }));

beforeEach(async () => {
  localStorage.clear();
  server = await startLocalServer();
});

afterEach(async () => {
  cleanup();
  resetEngineNetwork();
  vi.useRealTimers();
  vi.unstubAllEnvs();
  await server.close();
});

describe('the diary week', () => {
  it.each([
    // today, label, week key, the key after one press of next
    ['Monday 14 Dec 2026', new Date(2026, 11, 14, 9), 'الأسبوع: 12 ديسمبر – 18 ديسمبر', '2026-W50', '2026-W51'],
    [
      'Friday 18 Dec 2026, late',
      new Date(2026, 11, 18, 23, 59),
      'الأسبوع: 12 ديسمبر – 18 ديسمبر',
      '2026-W50',
      '2026-W51',
    ],
    ['Saturday 2 Jan 2027, midnight', new Date(2027, 0, 2, 0, 0), 'الأسبوع: 2 يناير – 8 يناير', '2026-W53', '2027-W01'],
    ['Saturday 3 Jan 2026', new Date(2026, 0, 3, 12), 'الأسبوع: 3 يناير – 9 يناير', '2026-W01', '2026-W02'],
  ])(
    'opened on %s shows its label and requests its week, then the next',
    async (_day, today, expectedLabel, week, nextWeek) => {
      serve({});
      await showDiary(today);
      expect(label()).toBe(expectedLabel);
      await server.received(2);
      expect(diaryRequests()).toEqual([diaryPath(week)]);

      await press('الأسبوع التالي');
      await server.received(3);
      expect(diaryRequests()).toEqual([diaryPath(week), diaryPath(nextWeek)]);
    },
  );

  it('counts local calendar days, so the week starts at 00:00 across a daylight-saving change', () => {
    const zone = process.env.TZ;
    process.env.TZ = 'Europe/Berlin';
    try {
      // Summer time ends on Sunday 25 October 2026.
      expect(new Date(2026, 9, 24).getTimezoneOffset()).not.toBe(new Date(2026, 9, 26).getTimezoneOffset());
      const start = startOfWeek(new Date(2026, 9, 26, 8));
      expect([start.getDate(), start.getHours()]).toEqual([24, 0]);
      const next = addDays(start, 7);
      expect([next.getMonth(), next.getDate(), next.getHours()]).toEqual([9, 31, 0]);
      expect(addDays(next, -7).getTime()).toBe(start.getTime());
    } finally {
      process.env.TZ = zone;
    }
  });

  it('shows a week the cache holds at once when coming back to it', async () => {
    serve({ '2026-W50': [{ date: '2026-12-12', total_minutes: 45, segments: [] }] });
    await showDiary(new Date(2026, 11, 14, 9));
    await screen.findByText('سبت 12 ديسمبر');

    await press('الأسبوع السابق');
    expect(label()).toBe('الأسبوع: 5 ديسمبر – 11 ديسمبر');
    expect(screen.queryByText('سبت 12 ديسمبر')).toBeNull();
    expect(screen.getByText('جاري تحميل دفتر العمل...')).toBeTruthy();
    await server.received(3);

    await press('الأسبوع التالي');
    expect(screen.getByText('سبت 12 ديسمبر')).toBeTruthy();
    expect(screen.queryByText('جاري تحميل دفتر العمل...')).toBeNull();
    // Shown from the cache, and fetched again since it is stale.
    await server.received(4);
    expect(diaryRequests()).toEqual([diaryPath('2026-W50'), diaryPath('2026-W49'), diaryPath('2026-W50')]);
  });
});

describe('WorkDiaryScreen', () => {
  it('shows the days as received, with totals, segments, bars, pills and at most three thumbnails', async () => {
    serve({
      '2026-W50': [
        { date: '2026-12-14', total_minutes: 0, locked: false },
        {
          date: '2026-12-12',
          total_minutes: 95,
          segments: [
            segment({ local_uuid: 'low', is_low_activity: true, activity_percent: 15, screenshots: shots(5) }),
            segment({
              local_uuid: 'manual',
              is_manual: true,
              duration_minutes: 80,
              activity_percent: 80,
              time_range: { start: '2026-12-12T10:00:00' },
            }),
          ],
        },
        { date: '2026-12-13', total_minutes: 5, locked: true, segments: [] },
      ],
    });
    await showDiary(new Date(2026, 11, 14, 9));
    await screen.findByText('سبت 12 ديسمبر');

    expect([...document.querySelectorAll('[data-day]')].map((card) => card.getAttribute('data-day'))).toEqual([
      '2026-12-14',
      '2026-12-12',
      '2026-12-13',
    ]);
    expect(pills()).toBe('إجمالي: 1س 40دنشاط منخفض: 10دوقت يدوي: 1س 20د');
    expect(within(day('2026-12-14')).getByText('لا توجد شرائح')).toBeTruthy();
    expect(within(day('2026-12-14')).getByText('مفتوح')).toBeTruthy();
    expect(within(day('2026-12-13')).getByText('مغلق')).toBeTruthy();
    expect(within(day('2026-12-13')).getByText('لا توجد شرائح')).toBeTruthy();

    const [low, manual] = within(day('2026-12-12')).getAllByRole('button');
    expect(within(day('2026-12-12')).getByText('1س 35د')).toBeTruthy();
    expect(low?.textContent).toBe('09:00 - 09:1010دتلقائينشاط منخفضلقطات: 3');
    expect(within(low as HTMLElement).getAllByRole('img', { name: 'لقطة' })).toHaveLength(3);
    expect(within(low as HTMLElement).getByTestId('activity-bar').style.width).toBe('15%');
    expect(manual?.textContent).toBe('10:00 - 1س 20ديدوي');
    expect(within(manual as HTMLElement).queryAllByRole('img')).toHaveLength(0);
  });

  it('opens the detail of an open day’s segment, closes it only by ×, and ignores a locked day’s', async () => {
    serve({
      '2026-W50': [
        {
          date: '2026-12-12',
          total_minutes: 10,
          segments: [segment({ id: 11, is_low_activity: true, activity_percent: 15, screenshots: shots(2) })],
        },
        { date: '2026-12-13', total_minutes: 10, locked: true, segments: [segment({ id: 12 })] },
      ],
    });
    await showDiary(new Date(2026, 11, 14, 9));
    await screen.findByText('سبت 12 ديسمبر');

    await act(() => fireEvent.click(within(day('2026-12-13')).getByRole('button')));
    expect(screen.queryByRole('dialog')).toBeNull();

    await act(() => fireEvent.click(within(day('2026-12-12')).getByRole('button')));
    const dialog = screen.getByRole('dialog', { name: 'تفاصيل المقطع' });
    const row = (name: string) => within(dialog).getByText(name).nextElementSibling?.textContent;
    expect([row('المدة'), row('الفترة'), row('النشاط'), row('نوع الإدخال')]).toEqual([
      '10د',
      '09:00 - 09:10',
      '15%',
      'تلقائي',
    ]);
    expect(within(dialog).getByRole<HTMLImageElement>('img', { name: 'لقطة' }).src).toBe(`${server.url}/thumbs/1.png`);
    expect(within(dialog).getByText('تم رصد نشاط منخفض في هذا المقطع')).toBeTruthy();

    await act(() => fireEvent.click(dialog.parentElement as HTMLElement));
    expect(screen.getByRole('dialog')).toBeTruthy();
    await press('×');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('makes no diary request without a contract and shows zero totals without a message', async () => {
    serve({}, []);
    await showDiary(new Date(2026, 11, 14, 9));
    await server.received(1);
    await waitFor(() => expect(screen.queryByText('جاري تحميل دفتر العمل...')).toBeNull());
    expect(diaryRequests()).toEqual([]);
    expect(pills()).toBe('إجمالي: 0دنشاط منخفض: 0د');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('started offline, shows the loading line instead of an empty grid, and loads when the network is back', async () => {
    serve({ '2026-W50': [{ date: '2026-12-12', total_minutes: 45, segments: [] }] });
    const network = engineOffline();
    await showDiary(new Date(2026, 11, 14, 9));
    expect(screen.getByText('جاري تحميل دفتر العمل...')).toBeTruthy();
    expect(server.requests).toHaveLength(0);

    act(() => network.comeBack());
    await screen.findByText('سبت 12 ديسمبر');
    expect(screen.queryByText('جاري تحميل دفتر العمل...')).toBeNull();
    expect(diaryRequests()).toEqual([diaryPath('2026-W50')]);
  });

  it('shows the service’s message when the diary fails after the retries', async () => {
    serve({ '2026-W50': { status: 422, message: 'أسبوع غير صالح' } });
    await showDiary(new Date(2026, 11, 14, 9));
    expect((await screen.findByRole('alert')).textContent).toBe('أسبوع غير صالح');
    expect(diaryRequests()).toHaveLength(4);
    expect(document.querySelectorAll('[data-day]')).toHaveLength(0);
  });
});
