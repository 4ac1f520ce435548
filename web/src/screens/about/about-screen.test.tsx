import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { VersionInfo } from '../../lib/api/types';
import type { DownloadEvent } from '../../lib/shell';
import { installFakeShell, type Answer } from '../../test/fake-shell';
import { loadClient, sendJson, startLocalServer, type LocalServer } from '../../test/local-server';
import type * as AboutModule from './about-screen';

// The screen against a real HTTP server for the service and a stand-in for the shell's bridge global.
let server: LocalServer;
let AboutScreen: typeof AboutModule.AboutScreen;
let shell: ReturnType<typeof installFakeShell> | undefined;

const NOTICE = 'يوجد تحديث أحدث منشور. إذا لم يظهر زر التثبيت المباشر، تحقق من ملف `latest.json` على الخادم.';
const INSTALL = 'تنزيل التحديث وتثبيته';
const CHECK = 'plugin:updater|check';
const update = { rid: 3, version: '1.2.0', currentVersion: '1.1.0', date: null, body: null };

beforeAll(async () => {
  server = await startLocalServer();
  const { sessionStore } = await loadClient(server.url);
  sessionStore.getState().setSession({ accessToken: 'tok', refreshToken: null, expiresAt: null, user: null });
  ({ AboutScreen } = await import('./about-screen'));
});

afterAll(async () => {
  vi.unstubAllEnvs();
  await server.close();
});

beforeEach(() => serveVersion(200, { latest_version: '1.1.0', latest_build: '1.1.0' }));

afterEach(() => {
  cleanup();
  shell?.remove();
  shell = undefined;
});

function serveVersion(status: number, body: unknown) {
  server.handle((request, response) => {
    if (request.url.endsWith('/version')) sendJson(response, status, body);
    else sendJson(response, 404, { message: 'not here' });
  });
}

function showAbout() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <AboutScreen />
    </QueryClientProvider>,
  );
  return () => waitFor(() => expect(['success', 'error']).toContain(client.getQueryState(['version'])?.status));
}

const badge = () => screen.getByTestId('update-badge').textContent;
const message = () => screen.getByTestId('update-message').textContent;
const tile = (caption: string) => screen.getByText(caption).nextElementSibling?.textContent;
const shown = (text: string) => screen.queryByText(text) !== null;
const checks = () => shell?.calls.filter((call) => call.name === CHECK).length ?? 0;

describe('update check and version record', () => {
  it.each<[string, Answer | null, VersionInfo, string, string, string, boolean, boolean]>([
    [
      'a plain browser',
      null,
      { latest_version: '1.1.0' },
      'فحص',
      'سيتم فحص التحديثات من المخزن الرسمي لهذا التطبيق.',
      '1.1.0',
      false,
      false,
    ],
    [
      'an update found beyond the announced version',
      () => update,
      { latest_version: '1.1.5' },
      'جاهز',
      'يوجد تحديث جاهز ويمكن تنزيله وتثبيته من داخل التطبيق.',
      '1.2.0',
      true,
      false,
    ],
    [
      'no update, an older version announced',
      () => null,
      { latest_version: '1.0.9' },
      'محدث',
      'هذا الجهاز يعمل على آخر إصدار منشور حالياً.',
      '1.0.9',
      false,
      true,
    ],
    [
      'no update, an empty announced version',
      () => null,
      { latest_version: '' },
      'محدث',
      'هذا الجهاز يعمل على آخر إصدار منشور حالياً.',
      '',
      false,
      true,
    ],
    [
      'no update, nothing announced',
      () => null,
      {},
      'محدث',
      'هذا الجهاز يعمل على آخر إصدار منشور حالياً.',
      '1.1.0',
      false,
      false,
    ],
    [
      'a check rejected with a plain text',
      () => Promise.reject('manifest unreachable'),
      { latest_version: '1.2.0' },
      'تنبيه',
      'تعذر فحص التحديثات المباشرة.',
      '1.2.0',
      false,
      true,
    ],
    [
      'a check failing with an error object',
      () => Promise.reject(new Error('signature mismatch')),
      { latest_version: '1.1.0' },
      'تنبيه',
      'signature mismatch',
      '1.1.0',
      false,
      false,
    ],
  ])('%s', async (_case, answer, record, expectedBadge, expectedMessage, latest, installable, notice) => {
    serveVersion(200, { latest_build: 42, ...record });
    if (answer) shell = installFakeShell({ [CHECK]: answer }, 'updates');
    const settled = showAbout();
    await settled();
    await waitFor(() => expect(badge()).toBe(expectedBadge));

    expect(message()).toBe(expectedMessage);
    expect([tile('الإصدار المثبت'), tile('آخر إصدار متاح'), tile('رقم البناء')]).toEqual(['1.1.0', latest, '42']);
    expect(shown(INSTALL)).toBe(installable);
    expect(shown(NOTICE)).toBe(notice);
    expect(checks()).toBe(answer ? 1 : 0);
  });

  it('shows the check running until the updater answers', async () => {
    shell = installFakeShell({ [CHECK]: () => new Promise(() => undefined) });
    showAbout();
    expect([badge(), message()]).toEqual(['فحص', 'جارٍ فحص التحديثات المباشرة...']);
    await waitFor(() => expect(checks()).toBe(1));
  });

  it('shows loading, then the notes with their spacing, the error box and the fallbacks', async () => {
    server.handle(() => undefined);
    showAbout();
    expect(shown('جارٍ تحميل معلومات الإصدار...')).toBe(true);
    cleanup();

    serveVersion(200, { latest_version: '1.1.0', release_notes: 'سطر أول\n  - بند' });
    await showAbout()();
    const notes = screen.getByText((_content, element) => element?.textContent === 'سطر أول\n  - بند');
    expect(notes.className).toContain('whitespace-pre-wrap');
    cleanup();

    serveVersion(503, { message: 'الخدمة متوقفة' });
    await showAbout()();
    expect(shown('تعذر تحميل معلومات الإصدار: الخدمة متوقفة')).toBe(true);
    expect([tile('آخر إصدار متاح'), tile('رقم البناء')]).toEqual(['1.1.0', '1.1.0']);
    expect(shown('جارٍ تحميل معلومات الإصدار...')).toBe(false);
  });
});

describe('letting go of the update', () => {
  const closes = () => shell?.calls.filter((call) => call.name === 'plugin:resources|close').map((call) => call.args);

  it('closes the update it was offered when the screen goes, also one offered after it went', async () => {
    shell = installFakeShell({ [CHECK]: () => update, 'plugin:resources|close': () => null });
    showAbout();
    await screen.findByRole('button', { name: INSTALL });
    expect(closes()).toEqual([]);
    cleanup();
    await waitFor(() => expect(closes()).toEqual([{ rid: 3 }]));

    let answer: (value: unknown) => void = () => undefined;
    shell.remove();
    shell = installFakeShell({
      [CHECK]: () => new Promise((resolve) => (answer = resolve)),
      'plugin:resources|close': () => null,
    });
    showAbout();
    await waitFor(() => expect(checks()).toBe(1));
    cleanup();
    answer({ ...update, rid: 8 });
    await waitFor(() => expect(closes()).toEqual([{ rid: 8 }]));
  });
});

describe('install', () => {
  const started = (contentLength?: number): DownloadEvent => ({
    event: 'Started',
    data: contentLength === undefined ? {} : { contentLength },
  });
  const progress = (chunkLength: number): DownloadEvent => ({ event: 'Progress', data: { chunkLength } });

  /** The shell's install sends the events, then holds its answer until the test lets it finish. */
  function installShell(events: DownloadEvent[], outcome: 'installed' | 'failed' = 'installed') {
    let finish: () => void = () => undefined;
    const current = installFakeShell({
      [CHECK]: () => update,
      'plugin:updater|download_and_install': ({ onEvent }) => {
        for (const event of events) current.channels[onEvent as number]?.(event);
        return new Promise((resolve, reject) => {
          finish = () => (outcome === 'installed' ? resolve(null) : reject('package signature is invalid'));
        });
      },
      'plugin:process|restart': () => new Promise(() => undefined),
    });
    shell = current;
    return { finish: () => act(async () => finish()) };
  }

  async function startInstall(events: DownloadEvent[], outcome?: 'installed' | 'failed') {
    const control = installShell(events, outcome);
    showAbout();
    fireEvent.click(await screen.findByRole('button', { name: INSTALL }));
    await waitFor(() => expect(shell?.calls.at(-1)?.name).toBe('plugin:updater|download_and_install'));
    return control;
  }

  it.each<[string, DownloadEvent[], string, string]>([
    [
      'chunks adding up past the length',
      [started(1000), progress(300), progress(300), progress(500)],
      '100',
      'تم تنزيل 100% من الحزمة.',
    ],
    ['a half rounded up', [started(1000), progress(145)], '15', 'تم تنزيل 15% من الحزمة.'],
    ['one byte of 1000', [started(1000), progress(1)], '0', 'يتم تجهيز الحزمة الآن.'],
    ['no content length', [started(), progress(300), progress(300)], '0', 'يتم تجهيز الحزمة الآن.'],
    ['nothing received yet', [], '0', 'يتم تجهيز الحزمة الآن.'],
  ])('%s', async (_case, events, percent, caption) => {
    await startInstall(events);
    expect(badge()).toBe(`${percent}%`);
    expect(screen.getByRole('progressbar').firstElementChild?.getAttribute('style')).toBe(`width: ${percent}%;`);
    expect(shown(caption)).toBe(true);
    expect(message()).toBe('جارٍ تنزيل التحديث وتثبيته...');
    expect(shown(INSTALL)).toBe(false);
  });

  it('says the download is complete and restarts once installed', async () => {
    const control = await startInstall([started(10), progress(10), { event: 'Finished' }]);
    expect(message()).toBe('اكتمل تنزيل التحديث. سيعاد تشغيل التطبيق الآن.');
    await control.finish();
    await waitFor(() => expect(shell?.calls.at(-1)?.name).toBe('plugin:process|restart'));
    expect([badge(), message()]).toEqual(['100%', 'اكتمل تنزيل التحديث. سيعاد تشغيل التطبيق الآن.']);
  });

  it('shows a failed install as a warning, with neither button nor bar', async () => {
    const control = await startInstall([started(1000), progress(400)], 'failed');
    await control.finish();
    await waitFor(() => expect(badge()).toBe('تنبيه'));
    expect(message()).toBe('فشل تثبيت التحديث.');
    expect(shown(INSTALL)).toBe(false);
    expect(screen.queryByRole('progressbar')).toBeNull();
    expect(shell?.calls.some((call) => call.name === 'plugin:process|restart')).toBe(false);
  });
});
