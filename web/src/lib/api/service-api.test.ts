// @vitest-environment node
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type * as ExchangeCode from './exchange-code';
import type * as Logout from './logout';
import type * as StartSession from './start-session';
import type * as StopSession from './stop-session';
import type * as UploadScreenshots from './upload-screenshots';
import type * as UploadSegments from './upload-segments';
import type * as WorkDiary from './work-diary';
import { screenshotPartNames } from '../../test/screenshot-parts';
import { installJsdomStorage, loadClient, sendJson, startLocalServer, type LocalServer } from '../../test/local-server';

// The service API's wire format, checked on what a real HTTP server receives.
describe('service API', () => {
  let server: LocalServer;
  let api: typeof StartSession &
    typeof StopSession &
    typeof WorkDiary &
    typeof UploadSegments &
    typeof UploadScreenshots &
    typeof Logout &
    typeof ExchangeCode;
  let sessionStore: Awaited<ReturnType<typeof loadClient>>['sessionStore'];

  beforeAll(installJsdomStorage);

  beforeEach(async () => {
    localStorage.clear();
    server = await startLocalServer();
    ({ sessionStore } = await loadClient(server.url));
    api = {
      ...(await import('./start-session')),
      ...(await import('./stop-session')),
      ...(await import('./work-diary')),
      ...(await import('./upload-segments')),
      ...(await import('./upload-screenshots')),
      ...(await import('./logout')),
      ...(await import('./exchange-code')),
    };
    sessionStore.getState().setSession({ accessToken: 'tok', refreshToken: null, expiresAt: null, user: null });
  });

  afterEach(async () => {
    vi.unstubAllEnvs();
    await server.close();
  });

  const body = (index = 0) => server.requests[index]?.body.toString();

  it.each([
    ['  Design review  ', ',"task_name":"Design review"}'],
    ['   ', '}'],
    [undefined, '}'],
  ])('starts a session with the task text %j trimmed or left out', async (taskName, ending) => {
    await api.startSession({ contractId: 7, deviceId: 'd-1', startedAt: '2026-12-14T09:30:00.000Z', taskName });
    expect(server.requests[0]?.url).toBe('/api/tracker/v2/sessions/start');
    expect(body()).toBe(`{"contract_id":7,"device_id":"d-1","started_at":"2026-12-14T09:30:00.000Z"${ending}`);
  });

  it('stops a session, a 204 counting as success', async () => {
    server.handle((_request, response) => {
      response.writeHead(204);
      response.end();
    });
    await expect(api.stopSession('s-1', '2026-12-14T10:00:00.000Z')).resolves.toEqual({});
    expect(body()).toBe('{"session_id":"s-1","stopped_at":"2026-12-14T10:00:00.000Z"}');
  });

  it('asks for the work diary of one contract and week', async () => {
    await api.fetchWorkDiary(7, '2026-W51');
    expect(server.requests[0]?.url).toBe('/api/tracker/v2/work-diary?contract_id=7&week=2026-W51');
  });

  it('sends a segment batch in the service’s form, keys in order', async () => {
    await api.uploadSegments('s-1', 7, [
      {
        local_uuid: 'u-1',
        started_at: '2026-12-14T09:20:00.000Z',
        ended_at: '2026-12-14T09:30:00.000Z',
        duration_seconds: 600,
        memo: null,
        keyboard_count: 10,
        mouse_count: 20,
        active_percent: 19,
        idle_seconds: 30,
        is_manual: false,
        is_low_activity: true,
      },
    ]);
    expect(server.requests[0]?.url).toBe('/api/tracker/v2/segments/batch');
    expect(body()).toBe(
      '{"session_id":"s-1","contract_id":7,"segments":[{"local_uuid":"u-1","started_at":"2026-12-14T09:20:00.000Z",' +
        '"ended_at":"2026-12-14T09:30:00.000Z","duration_seconds":600,"memo":null,' +
        '"activity":{"keyboard_count":10,"mouse_count":20,"active_percent":19,"idle_seconds":30},' +
        '"is_manual":false,"is_low_activity":true}]}',
    );
  });

  it('sends two screenshots as one multipart body of 18 parts', async () => {
    const metadata = (index: number) => ({
      local_uuid: `p-${index}`,
      contract_id: 7,
      segment_local_uuid: 'u-1',
      captured_at: '2026-12-14T09:30:00.000Z',
      monitor_index: index,
      width: 1920,
      height: 1080,
      sha256: 'ab'.repeat(32),
    });
    await api.uploadScreenshots([
      { metadata: metadata(0), png: Uint8Array.from([137, 80, 78, 71]) },
      { metadata: metadata(1), png: new Blob([Uint8Array.from([137, 80])]) },
    ]);

    const request = server.requests[0];
    expect(request?.url).toBe('/api/tracker/v2/screenshots/batch');
    const form = await new Response(Uint8Array.from(request?.body ?? []), {
      headers: { 'Content-Type': String(request?.headers['content-type']) },
    }).formData();
    const entries = [...form.entries()];
    expect(entries.map(([name]) => name)).toEqual(screenshotPartNames(2));
    expect(entries[4]?.[1]).toBe('0');
    const file = entries[17]?.[1] as File;
    expect([file.name, file.type, file.size]).toEqual(['screenshot-p-1.png', 'image/png', 2]);
  });

  it('logs out with a null refresh token when the session has none', async () => {
    await api.logout();
    expect(server.requests[0]?.url).toBe('/api/tracker/v2/auth/logout');
    expect(server.requests[0]?.headers.authorization).toBe('Bearer tok');
    expect(body()).toBe('{"refresh_token":null,"client_id":"velkor-tracker-desktop"}');
  });

  it.each([
    ['renewed first because the access token is due', new Date(Date.now() + 10_000).toISOString(), false],
    ['repeated after a 401 and a renewal', null, true],
  ])('logs out naming the refresh token a renewal rotated: %s', async (_case, expiresAt, refusedOnce) => {
    sessionStore.getState().setSession({ accessToken: 'acc-1', refreshToken: 'ref-1', expiresAt, user: null });
    let refused = !refusedOnce;
    server.handle((request, response) => {
      if (request.url === '/oauth/token')
        return sendJson(response, 200, { access_token: 'acc-2', refresh_token: 'ref-2', expires_in: 3600 });
      if (!refused) {
        refused = true;
        return sendJson(response, 401, {});
      }
      response.writeHead(204).end();
    });
    await api.logout();

    const logouts = server.requests.filter((request) => request.url === '/api/tracker/v2/auth/logout');
    const last = logouts.at(-1);
    expect(last?.headers.authorization).toBe('Bearer acc-2');
    expect(last?.body.toString()).toBe('{"refresh_token":"ref-2","client_id":"velkor-tracker-desktop"}');
    expect(logouts).toHaveLength(refusedOnce ? 2 : 1);
  });

  it('exchanges a code at the token endpoint without a token, giving the mapped session', async () => {
    server.handle((_request, response) =>
      sendJson(response, 200, { access_token: 'a', refresh_token: 'r', expires_in: 60, user: { name: 'Mona' } }),
    );
    const session = await api.exchangeCode('c-1', 'v-1', 'http://127.0.0.1:5555/callback');

    const request = server.requests[0];
    expect(request?.url).toBe('/oauth/token');
    expect(request?.headers.authorization).toBeUndefined();
    expect(body()).toBe(
      '{"grant_type":"authorization_code","client_id":"velkor-tracker-desktop","code":"c-1","code_verifier":"v-1",' +
        '"redirect_uri":"http://127.0.0.1:5555/callback"}',
    );
    expect(session).toMatchObject({ accessToken: 'a', refreshToken: 'r', user: { name: 'Mona' } });
    // Storing the session is the sign-in screen's part.
    expect(sessionStore.getState().accessToken).toBe('tok');
  });
});
