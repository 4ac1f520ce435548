import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import type { ServerResponse } from 'node:http';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ServiceConfig } from '../../lib/api/types';
import { loadClient, sendJson, startLocalServer, type LocalServer } from '../../test/local-server';
import type * as SettingsModule from './settings-screen';

// The screen against a real HTTP server standing in for the service; the clipboard is the engine's
// facility, replaced where the engine would provide it.
let server: LocalServer;
let sessionStore: Awaited<ReturnType<typeof loadClient>>['sessionStore'];
let SettingsScreen: typeof SettingsModule.SettingsScreen;

const root = document.documentElement;
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

beforeAll(async () => {
  server = await startLocalServer();
  ({ sessionStore } = await loadClient(server.url));
  ({ SettingsScreen } = await import('./settings-screen'));
});

afterAll(async () => {
  vi.unstubAllEnvs();
  await server.close();
});

function serveConfig(status: number, config: unknown) {
  server.handle((request, response) => {
    if (request.url.endsWith('/config')) sendJson(response, status, config);
    else sendJson(response, 404, { message: 'not here' });
  });
}

function showSettings() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const view = render(
    <QueryClientProvider client={client}>
      <SettingsScreen />
    </QueryClientProvider>,
  );
  const settled = () => waitFor(() => expect(['success', 'error']).toContain(client.getQueryState(['config'])?.status));
  return { view, settled };
}

const openSection = (label: string) => fireEvent.click(screen.getByRole('button', { name: label }));
const panel = () => screen.getByRole('region');
const rowOf = (title: string) => screen.getByText(title).parentElement!.parentElement!;
const switchIn = (title: string) => within(rowOf(title)).getByRole('button');
const pressed = (title: string) => switchIn(title).getAttribute('aria-pressed') === 'true';

beforeEach(() => {
  localStorage.clear();
  root.className = '';
  delete root.dataset.theme;
  sessionStore.getState().setSession({ accessToken: 'tok', refreshToken: 'ref', expiresAt: null, user: null });
  serveConfig(200, {});
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('policies from the service configuration', () => {
  const full: ServiceConfig = {
    segment_minutes: 10,
    screenshot_interval_minutes: 10,
    screenshot_random_offset_seconds: 30,
    low_activity_idle_minutes: 5,
    capture_all_monitors: false,
    timezone_mode: 'local',
    week_start_day: 'saturday',
  };

  it.each<[string, number, unknown, string[], boolean, string, string]>([
    [
      'every field set',
      200,
      full,
      ['10 دقيقة', '10 دقيقة + عشوائية 30 ثانية', '5 دقيقة خمول'],
      false,
      'local',
      'saturday',
    ],
    [
      'an offset of 0 and a segment of 0',
      200,
      { ...full, segment_minutes: 0, screenshot_random_offset_seconds: 0, capture_all_monitors: true },
      ['—', '—', '5 دقيقة خمول'],
      true,
      'local',
      'saturday',
    ],
    [
      'null and empty fields',
      200,
      { segment_minutes: null, screenshot_interval_minutes: 10, low_activity_idle_minutes: null, timezone_mode: '' },
      ['—', '—', '—'],
      true,
      'UTC',
      'monday',
    ],
    ['an empty record', 200, {}, ['—', '—', '—'], true, 'UTC', 'monday'],
    ['a failed request', 500, { message: 'down' }, ['—', '—', '—'], true, 'UTC', 'monday'],
  ])('%s', async (_case, status, config, policies, captureAll, timezone, weekStart) => {
    serveConfig(status, config);
    const { settled } = showSettings();
    await settled();

    openSection('متقدم');
    const shown = within(panel())
      .getAllByRole('term')
      .map((term) => [term.textContent, term.nextElementSibling?.textContent]);
    expect(shown).toEqual([
      ['مدة المقطع', policies[0]],
      ['سياسة اللقطات', policies[1]],
      ['النشاط المنخفض', policies[2]],
    ]);

    openSection('لقطات الشاشة');
    expect(within(rowOf('فاصل اللقطات')).getByText(policies[1]!)).toBeTruthy();
    expect(pressed('التقاط جميع الشاشات')).toBe(captureAll);
    // The service decides: a click changes nothing.
    fireEvent.click(switchIn('التقاط جميع الشاشات'));
    expect(pressed('التقاط جميع الشاشات')).toBe(captureAll);

    openSection('المنطقة الزمنية');
    expect(within(rowOf('الوضع')).getByText(timezone)).toBeTruthy();
    expect(within(rowOf('بداية الأسبوع')).getByText(weekStart)).toBeTruthy();
  });

  it('reads every policy as "—" and the capture switch as on while the configuration loads', () => {
    server.handle(() => undefined);
    showSettings();
    openSection('متقدم');
    expect(
      within(panel())
        .getAllByRole('definition')
        .map((value) => value.textContent),
    ).toEqual(['—', '—', '—']);
    openSection('لقطات الشاشة');
    expect(pressed('التقاط جميع الشاشات')).toBe(true);
  });
});

describe('device identifier', () => {
  it.each([
    ['nothing stored', null],
    ['an empty text stored', ''],
  ])('makes and keeps a version-4 identifier with %s', async (_case, stored) => {
    if (stored !== null) localStorage.setItem('velkor-device-id', stored);
    const first = showSettings();
    openSection('متقدم');
    const made = localStorage.getItem('velkor-device-id');
    expect(made).toMatch(UUID_V4);
    expect(within(rowOf('معرف الجهاز')).getByText(made!)).toBeTruthy();

    first.view.unmount();
    showSettings();
    openSection('متقدم');
    expect(localStorage.getItem('velkor-device-id')).toBe(made);
    expect(within(rowOf('معرف الجهاز')).getByText(made!)).toBeTruthy();
  });

  it('shows a stored identifier unchanged', () => {
    localStorage.setItem('velkor-device-id', 'kept-id');
    showSettings();
    openSection('متقدم');
    expect(within(rowOf('معرف الجهاز')).getByText('kept-id')).toBeTruthy();
    expect(localStorage.getItem('velkor-device-id')).toBe('kept-id');
  });

  function stubClipboard(writeText: (text: string) => Promise<void>) {
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
  }

  it('copies it and says so for 1200 ms from the first of several clicks', async () => {
    localStorage.setItem('velkor-device-id', 'dev-1');
    const written: string[] = [];
    stubClipboard(async (text) => {
      written.push(text);
    });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    showSettings();
    openSection('متقدم');
    const button = () => within(rowOf('معرف الجهاز')).getByRole('button');

    await act(async () => fireEvent.click(button()));
    expect(button().textContent).toBe('تم النسخ');
    await act(async () => vi.advanceTimersByTime(600));
    await act(async () => fireEvent.click(button()));
    await act(async () => vi.advanceTimersByTime(599));
    expect(button().textContent).toBe('تم النسخ');
    await act(async () => vi.advanceTimersByTime(1));
    expect(button().textContent).toBe('نسخ');
    expect(written).toEqual(['dev-1', 'dev-1']);
  });

  it('gives no feedback when the clipboard refuses the write', async () => {
    localStorage.setItem('velkor-device-id', 'dev-1');
    const refused = Promise.reject(new DOMException('denied', 'NotAllowedError'));
    refused.catch(() => undefined);
    stubClipboard(() => refused);
    showSettings();
    openSection('متقدم');
    await act(async () => fireEvent.click(within(rowOf('معرف الجهاز')).getByRole('button')));
    expect(within(rowOf('معرف الجهاز')).getByRole('button').textContent).toBe('نسخ');
  });
});

describe('theme and local switches', () => {
  it.each([
    [null, 'light'],
    ['blue', 'light'],
    ['dark', 'dark'],
  ])('starts from the stored value %j as %s and stores it back', (stored, expected) => {
    if (stored !== null) localStorage.setItem('velkor-theme', stored);
    showSettings();
    expect(localStorage.getItem('velkor-theme')).toBe(expected);
    expect([root.dataset.theme, root.classList.contains('dark')]).toEqual([expected, expected === 'dark']);
    expect(pressed('الوضع الداكن')).toBe(expected === 'dark');
  });

  it('switches the theme: stored and marked on this window', () => {
    showSettings();
    fireEvent.click(switchIn('الوضع الداكن'));
    expect([localStorage.getItem('velkor-theme'), root.dataset.theme, root.classList.contains('dark')]).toEqual([
      'dark',
      'dark',
      true,
    ]);
    expect(within(switchIn('الوضع الداكن')).getByText('نشط')).toBeTruthy();

    fireEvent.click(switchIn('الوضع الداكن'));
    expect([localStorage.getItem('velkor-theme'), root.dataset.theme, root.classList.contains('dark')]).toEqual([
      'light',
      'light',
      false,
    ]);
  });

  it('keeps local switches across sections while shown, stores none, and starts afresh next time', () => {
    const switchRows: [string, string, boolean][] = [
      ['المظهر', 'تقليل الحركة', false],
      ['التذكيرات', 'تذكير بدء التتبع', true],
      ['التذكيرات', 'تنبيه توقف التتبع', false],
      ['الرسائل', 'إشعارات جديدة', false],
    ];
    const first = showSettings();
    for (const [section, title, initial] of switchRows) {
      openSection(section);
      expect(pressed(title)).toBe(initial);
      fireEvent.click(switchIn(title));
    }
    openSection('الخصوصية');
    for (const [section, title, initial] of switchRows) {
      openSection(section);
      expect(pressed(title)).toBe(!initial);
    }
    expect(Object.keys(localStorage).sort()).toEqual(['velkor-device-id', 'velkor-theme', 'velkor-tracker-auth']);
    expect(localStorage.getItem('velkor-theme')).toBe('light');

    first.view.unmount();
    showSettings();
    for (const [section, title, initial] of switchRows) {
      openSection(section);
      expect(pressed(title)).toBe(initial);
    }
  });
});

describe('sign-out', () => {
  const outcomes: [string, (response: ServerResponse) => void][] = [
    ['accepted', (response) => response.writeHead(204).end()],
    ['refused by the service', (response) => sendJson(response, 500, { message: 'boom' })],
    ['cut off', (response) => response.destroy()],
  ];

  it.each(outcomes)('clears the session when the request is %s, with the button held meanwhile', async (_c, answer) => {
    sessionStore.getState().setSession({ user: { name: 'سارة المطيري' } });
    let release: () => void = () => undefined;
    server.handle((request, response) => {
      if (request.url.endsWith('/auth/logout')) release = () => answer(response);
      else sendJson(response, 200, {});
    });
    showSettings();
    expect(screen.getByText('سارة المطيري').tagName).toBe('STRONG');

    const before = server.requests.length;
    fireEvent.click(screen.getByRole('button', { name: 'تسجيل الخروج' }));
    const waiting = await screen.findByRole('button', { name: 'جارٍ تسجيل الخروج...' });
    expect((waiting as HTMLButtonElement).disabled).toBe(true);
    await server.received(before + 1);
    await waitFor(() => expect(server.requests.at(-1)?.url).toBe('/api/tracker/v2/auth/logout'));
    expect(sessionStore.getState().refreshToken).toBe('ref');

    release();
    await waitFor(() =>
      expect(sessionStore.getState().getSession()).toEqual({
        accessToken: null,
        refreshToken: null,
        expiresAt: null,
        user: null,
      }),
    );
  });

  /** The window's routes at /settings, with the guard that follows the session. */
  async function showSettingsRoute(client: QueryClient) {
    const { routes } = await import('../../app/routes');
    const router = createMemoryRouter(routes, { initialEntries: ['/settings'] });
    render(
      <QueryClientProvider client={client}>
        <RouterProvider router={router} />
      </QueryClientProvider>,
    );
    const shown = () => document.querySelector('[data-screen]')?.getAttribute('data-screen');
    return { router, shown };
  }

  it('empties the window’s query cache, so the next account sees nothing of this one', async () => {
    server.handle((request, response) =>
      request.url.endsWith('/auth/logout') ? response.writeHead(204).end() : sendJson(response, 200, {}),
    );
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    client.setQueryData(['contracts'], [{ id: 7, project_title: 'عقد الحساب السابق' }]);
    const { shown } = await showSettingsRoute(client);
    await waitFor(() => expect(client.getQueryState(['config'])?.status).toBe('success'));

    fireEvent.click(screen.getByRole('button', { name: 'تسجيل الخروج' }));
    await waitFor(() => expect(shown()).toBe('auth'));
    expect(client.getQueryCache().getAll()).toEqual([]);
  });

  it('keeps working on a storage that refuses every write, saying so in the console', async () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    });
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { shown } = await showSettingsRoute(new QueryClient({ defaultOptions: { queries: { retry: false } } }));
    expect(shown()).toBe('settings');

    fireEvent.click(switchIn('الوضع الداكن'));
    expect(root.classList.contains('dark')).toBe(true);
    openSection('متقدم');
    expect(within(rowOf('معرف الجهاز')).getByText(UUID_V4)).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'تسجيل الخروج' }));
    await waitFor(() => expect(shown()).toBe('auth'));
    expect(sessionStore.getState().accessToken).toBeNull();
    expect(logged.mock.calls.map(([text]) => text)).toEqual([
      'device id not stored',
      'theme not stored',
      'theme not stored',
      // The store says that a write failed, the screen which one.
      'session write failed',
      'signed-out session not stored',
    ]);
  });

  it('names nobody as "—"', () => {
    showSettings();
    expect(screen.getByText('مسجل الدخول باسم:', { exact: false }).querySelector('strong')?.textContent).toBe('—');
  });
});
