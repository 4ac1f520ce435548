import type { ServerResponse } from 'node:http';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, testSessionKey } from '../test/fake-shell';
import { loadClient, sendJson, startLocalServer, type LocalServer } from '../test/local-server';
import { storedOpened, whenHydrated } from '../test/stored-session';
import {
  DEFAULT_FAILURE_TEXT,
  errorMessageFrom,
  isNetworkFailure,
  isRefreshDue,
  NETWORK_TEXT,
  SESSION_ENDED_TEXT,
  TIMEOUT_TEXT,
  toSession,
} from './api-client';
import { createSessionStore, type Session } from './session-store';

describe('errorMessageFrom', () => {
  it.each([
    [
      'messages in order, distinct, trimmed',
      { message: 'A', errors: { email: ['A', '  B  ', ''], name: 'C' } },
      '',
      'Bad Request',
      'A \nB \nC',
    ],
    [
      'error and its description',
      { error: 'invalid_grant', error_description: 'Code expired' },
      '',
      '',
      'invalid_grant \nCode expired',
    ],
    ['errors as an array, non-texts dropped', { errors: ['a', 5, ' b ', null] }, '', 'x', 'a \nb'],
    ['a message list', { message: ['m1', ' ', 'm2'] }, '', 'x', 'm1 \nm2'],
    ['JSON without a message field gives the status text', { foo: 1 }, '{"foo":1}', 'Unprocessable', 'Unprocessable'],
    ['a nested object is not a message', { message: { text: 'x' } }, '', 'Fallback', 'Fallback'],
    ['plain text, trimmed', undefined, '  nope  ', 'Bad Request', 'nope'],
    ['a text that is JSON is read for messages', undefined, '{"message":"from text"}', 'x', 'from text'],
    ['a JSON text without messages gives the fallback', undefined, '{"ok":false}', 'Conflict', 'Conflict'],
    ['empty body gives the status text', undefined, '   ', 'Bad Gateway', 'Bad Gateway'],
    ['nothing at all gives the default text', undefined, '', '', DEFAULT_FAILURE_TEXT],
  ])('%s', (_case, body, text, fallback, expected) => {
    expect(errorMessageFrom(body, text, fallback)).toBe(expected);
  });
});

describe('isNetworkFailure', () => {
  // Only the client's own failures of a request without an answer count (tested with the client below);
  // words alone never do.
  it.each([
    new Error(TIMEOUT_TEXT),
    new Error(NETWORK_TEXT),
    new TypeError('Failed to fetch'),
    'NetworkError when attempting to fetch resource.',
    new Error('Service says: NETWORK unreachable'),
    new Error('db error: database is locked'),
    new Error(SESSION_ENDED_TEXT),
    null,
    undefined,
  ])('%s is not of the network class', (value) => {
    expect(isNetworkFailure(value)).toBe(false);
  });
});

describe('isRefreshDue', () => {
  const now = Date.parse('2026-12-14T09:30:00.000Z');
  const at = (offsetMs: number) => new Date(now + offsetMs).toISOString();
  const session = (fields: Partial<Session>): Session => ({
    accessToken: 'access',
    refreshToken: 'refresh',
    expiresAt: null,
    user: null,
    ...fields,
  });
  it.each([
    ['no refresh token', session({ refreshToken: null, accessToken: null }), false],
    ['refresh token, no access token', session({ accessToken: null }), true],
    ['access token without expiry', session({}), false],
    ['expiry 61 s away', session({ expiresAt: at(61_000) }), false],
    ['expiry exactly 60 s away', session({ expiresAt: at(60_000) }), true],
    ['expiry already past', session({ expiresAt: at(-5_000) }), true],
    ['unreadable expiry', session({ expiresAt: 'soon' }), false],
  ])('%s', (_case, value, expected) => {
    expect(isRefreshDue(value, now)).toBe(expected);
  });
});

describe('toSession', () => {
  const now = Date.parse('2026-12-14T09:30:00.000Z');

  it('replaces the whole session and computes the expiry', () => {
    expect(toSession({ access_token: 'a', refresh_token: 'r', expires_in: 3600, user: { name: 'Mona' } }, now)).toEqual(
      {
        accessToken: 'a',
        refreshToken: 'r',
        expiresAt: '2026-12-14T10:30:00.000Z',
        user: { name: 'Mona' },
      },
    );
  });

  it('treats a negative lifetime as expired now and leaves out what the answer lacks', () => {
    const session = toSession({ access_token: 'a', expires_in: -5 }, now);
    expect(session.expiresAt).toBe('2026-12-14T09:30:00.000Z');
    expect(session.refreshToken).toBeUndefined();
    expect(session.user).toBeNull();
  });

  it('cannot map an answer without expires_in', () => {
    expect(() => toSession({ access_token: 'a' } as never, now)).toThrow();
  });
});

describe('requests against a local server', () => {
  let server: LocalServer;
  let loaded: Awaited<ReturnType<typeof loadClient>>;
  const api = (path: string) => `/api/tracker/v2${path}`;
  const expired = () => new Date(Date.now() - 1_000).toISOString();

  let shell: ReturnType<typeof installFakeShell>;

  beforeEach(async () => {
    localStorage.clear();
    // The page's session key, which the shell hands every page of the program.
    shell = installFakeShell();
    server = await startLocalServer();
    loaded = await loadClient(server.url);
  });

  afterEach(async () => {
    shell.remove();
    vi.useRealTimers();
    vi.unstubAllEnvs();
    await server.close();
  });

  const answerTokens = (accessToken: string) =>
    server.handle((request, response) => {
      if (request.url === '/oauth/token') {
        sendJson(response, 200, { access_token: accessToken, refresh_token: 'refresh-2', expires_in: 3600 });
      } else {
        sendJson(response, 200, { auth: request.headers.authorization ?? null });
      }
    });

  it.each([
    ['an expired access token', { accessToken: 'old', refreshToken: 'refresh-1', expiresAt: expired() }],
    ['no access token', { accessToken: null, refreshToken: 'refresh-1', expiresAt: null }],
  ])('renews once before a burst of requests with %s', async (_case, session) => {
    loaded.sessionStore.getState().setSession({ ...session, user: null });
    answerTokens('fresh');

    const answers = await Promise.all(
      Array.from({ length: 10 }, () => loaded.client.apiRequest<{ auth: string }>('/contracts')),
    );

    const tokenRequests = server.requests.filter((request) => request.url === '/oauth/token');
    expect(tokenRequests).toHaveLength(1);
    expect(server.requests[0]?.url).toBe('/oauth/token');
    expect(tokenRequests[0]?.body.toString()).toBe(
      '{"grant_type":"refresh_token","client_id":"velkor-tracker-desktop","refresh_token":"refresh-1"}',
    );
    expect(answers.map((answer) => answer.auth)).toEqual(Array(10).fill('Bearer fresh'));
    expect(loaded.sessionStore.getState().refreshToken).toBe('refresh-2');
    expect((await storedOpened()).state.accessToken).toBe('fresh');
  });

  it('takes the pair another window stored while its own renewal was refused, instead of ending the session', async () => {
    loaded.sessionStore
      .getState()
      .setSession({ accessToken: 'old', refreshToken: 'refresh-1', expiresAt: expired(), user: null });
    const otherWindow = createSessionStore(() => testSessionKey);
    await whenHydrated(otherWindow);
    const theirs = {
      accessToken: 'theirs',
      refreshToken: 'refresh-2',
      expiresAt: new Date(Date.now() + 3_600_000).toISOString(),
      user: null,
    };
    server.handle(async (request, response) => {
      if (request.url !== '/oauth/token') {
        return sendJson(response, request.headers.authorization === 'Bearer theirs' ? 200 : 401, {});
      }
      // The other window renewed first; this window's token has been used.
      await otherWindow.getState().setSession(theirs);
      sendJson(response, 400, { error: 'invalid_grant', error_description: 'refresh token has already been used' });
    });

    await expect(loaded.client.apiRequest('/contracts')).resolves.toEqual({});

    expect(loaded.sessionStore.getState().getSession()).toEqual(theirs);
    expect((await storedOpened()).state).toEqual(theirs);
  });

  it('clears the session when the repeat after a cured 401 is refused again', async () => {
    loaded.sessionStore.getState().setSession({ accessToken: 'a', refreshToken: 'r', expiresAt: null, user: null });
    server.handle((request, response) => {
      if (request.url === '/oauth/token')
        sendJson(response, 200, { access_token: 'b', refresh_token: 'r2', expires_in: 3600 });
      else sendJson(response, 401, { message: 'unauthorised' });
    });

    await expect(loaded.client.apiRequest('/contracts')).rejects.toThrow(SESSION_ENDED_TEXT);

    expect(server.requests.map((request) => request.url)).toEqual([
      api('/contracts'),
      '/oauth/token',
      api('/contracts'),
    ]);
    expect(server.requests[2]?.headers.authorization).toBe('Bearer b');
    expect(loaded.sessionStore.getState().getSession()).toEqual({
      accessToken: null,
      refreshToken: null,
      expiresAt: null,
      user: null,
    });
  });

  it.each([
    ['no refresh token', { accessToken: 'a', refreshToken: null }, 1],
    ['a refresh that fails', { accessToken: 'a', refreshToken: 'r' }, 2],
  ])('clears the session after a 401 with %s', async (_case, tokens, requestCount) => {
    loaded.sessionStore.getState().setSession({ ...tokens, expiresAt: null, user: null });
    server.handle((request, response) =>
      request.url === '/oauth/token'
        ? sendJson(response, 400, { error: 'invalid_grant' })
        : sendJson(response, 401, {}),
    );

    await expect(loaded.client.apiRequest('/config')).rejects.toThrow(SESSION_ENDED_TEXT);
    expect(server.requests).toHaveLength(requestCount);
    expect(loaded.sessionStore.getState().refreshToken).toBeNull();
  });

  it('orders headers: the caller may replace Accept, never Content-Type of a JSON body or the token', async () => {
    loaded.sessionStore.getState().setSession({ accessToken: 'tok', refreshToken: null, expiresAt: null, user: null });
    await loaded.client.apiRequest('/sessions/stop', {
      method: 'POST',
      headers: { Accept: 'text/plain', 'Content-Type': 'text/plain', Authorization: 'Basic x', 'X-Extra': '1' },
      body: '{}',
    });
    const form = new FormData();
    form.append('field', 'value');
    await loaded.client.apiRequest('/screenshots/batch', { method: 'POST', body: form });

    const [json, multipart] = server.requests;
    expect(json?.headers).toMatchObject({
      accept: 'text/plain',
      'content-type': 'application/json',
      authorization: 'Bearer tok',
      'x-extra': '1',
    });
    expect(multipart?.headers.accept).toBe('application/json');
    expect(multipart?.headers['content-type']).toMatch(/^multipart\/form-data; boundary=/);
  });

  it.each([
    ['a 500 whose message names the network', 500, 'application/json', '{"message":"network is down"}', NETWORK_TEXT],
    [
      'a JSON error body',
      422,
      'application/json; charset=utf-8',
      '{"message":"A","errors":{"x":["A"," B "]}}',
      'A \nB',
    ],
    ['a JSON content type with a broken body', 400, 'application/json', 'oops{', 'oops{'],
    ['a plain-text body', 400, 'text/plain', '  nope  ', 'nope'],
    ['an empty body', 404, 'text/plain', '', 'Missing'],
  ])('turns %s into one message, never of the network class', async (_case, status, contentType, body, expected) => {
    server.handle((_request, response) => {
      response.writeHead(status, 'Missing', { 'Content-Type': contentType });
      response.end(body);
    });
    const error = await loaded.client.apiRequest('/contracts').catch((caught: unknown) => caught);
    expect(error).toEqual(new Error(expected));
    expect(loaded.client.isNetworkFailure(error)).toBe(false);
  });

  it.each<[string, number, Record<string, string>, boolean]>([
    // what, status, headers, of the network class
    ['a gateway that cannot reach the service', 502, {}, true],
    ['a service that is down for now', 503, {}, true],
    ['a gateway that timed out', 504, {}, true],
    ['a rate limit', 429, {}, true],
    ['a refusal that says when to come back', 409, { 'Retry-After': '120' }, true],
    ['a failure of the service', 500, {}, false],
    ['a refusal of the record', 422, {}, false],
  ])('%s (%i) keeps the service’s message; network class: %s', async (_case, status, headers, noAnswer) => {
    server.handle((_request, response) => {
      response.writeHead(status, { 'Content-Type': 'application/json', ...headers });
      response.end('{"message":"later please"}');
    });
    const error = await loaded.client
      .apiRequest('/segments/batch', { method: 'POST', body: '{}' })
      .catch((caught: unknown) => caught);
    expect(error).toEqual(new Error('later please'));
    expect(loaded.client.isNetworkFailure(error)).toBe(noAnswer);
  });

  it.each<[string, (response: ServerResponse) => void]>([
    ['cuts the connection', (response) => response.socket?.destroy()],
    ['answers 503', (response) => sendJson(response, 503, { message: 'maintenance' })],
    ['answers 500', (response) => sendJson(response, 500, { message: 'boom' })],
    ['answers 200 without an expiry', (response) => sendJson(response, 200, { access_token: 'x' })],
  ])('keeps the session when the token endpoint %s during a forced renewal', async (_case, answer) => {
    const session = { accessToken: 'a', refreshToken: 'r', expiresAt: null, user: null };
    loaded.sessionStore.getState().setSession(session);
    server.handle((request, response) =>
      request.url === '/oauth/token' ? answer(response) : sendJson(response, 401, {}),
    );
    const error = await loaded.client.apiRequest('/contracts').catch((caught: unknown) => caught);
    expect(loaded.client.isNetworkFailure(error)).toBe(true);
    expect(loaded.sessionStore.getState().getSession()).toEqual(session);
    expect((await storedOpened()).state).toEqual(session);
  });

  it('keeps the session when the token endpoint does not answer in time during a forced renewal', async () => {
    const session = { accessToken: 'a', refreshToken: 'r', expiresAt: null, user: null };
    loaded.sessionStore.getState().setSession(session);
    server.handle((request, response) => {
      if (request.url !== '/oauth/token') sendJson(response, 401, {});
    });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const outcome = loaded.client.apiRequest('/contracts').catch((caught: unknown) => caught);
    await server.received(2);
    await vi.advanceTimersByTimeAsync(30_000);
    const error = await outcome;
    expect(error).toEqual(new Error(TIMEOUT_TEXT));
    expect(loaded.client.isNetworkFailure(error)).toBe(true);
    expect(loaded.sessionStore.getState().getSession()).toEqual(session);
  });

  it('answers 204 with an empty object and refuses a success body that is not JSON', async () => {
    server.handle((_request, response) => {
      response.writeHead(204);
      response.end();
    });
    await expect(loaded.client.apiRequest('/sessions/stop', { method: 'POST', body: '{}' })).resolves.toEqual({});

    server.handle((_request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end('<html>');
    });
    await expect(loaded.client.apiRequest('/version')).rejects.toBeInstanceOf(SyntaxError);
  });

  it.each<[string, (response: ServerResponse) => void]>([
    ['the connection is cut before an answer', (response) => response.socket?.destroy()],
    [
      'the connection is cut in the middle of a success body',
      (response) => {
        response.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': '100' });
        response.write('{"accepted":', () => response.socket?.destroy());
      },
    ],
    [
      'the connection is cut in the middle of an error body',
      (response) => {
        response.writeHead(500, { 'Content-Type': 'application/json', 'Content-Length': '100' });
        response.write('{"message":', () => response.socket?.destroy());
      },
    ],
  ])('gives the network text, of the network class, when %s', async (_case, answer) => {
    server.handle((_request, response) => answer(response));
    const error = await loaded.client
      .apiRequest('/segments/batch', { method: 'POST', body: '{}' })
      .catch((caught: unknown) => caught);
    expect(error).toEqual(new Error(NETWORK_TEXT));
    expect(loaded.client.isNetworkFailure(error)).toBe(true);
  });

  it('gives the network text when the service cannot be reached', async () => {
    await server.close();
    const error = await loaded.client.apiRequest('/contracts').catch((caught: unknown) => caught);
    expect(error).toEqual(new Error(NETWORK_TEXT));
    expect(loaded.client.isNetworkFailure(error)).toBe(true);
  });

  it('times out while the body is still being read', async () => {
    server.handle((_request, response) => {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.write('{"access_token":');
    });
    const error = await loaded.client
      .tokenRequest(`${server.url}/oauth/token`, {}, 100)
      .catch((caught: unknown) => caught);
    expect(error).toEqual(new Error(TIMEOUT_TEXT));
    expect(loaded.client.isNetworkFailure(error)).toBe(true);
  });

  it.each([
    ['a plain request', '/contracts', undefined, 30_000],
    ['a batch path with a JSON body', '/segments/batch', '{}', 90_000],
  ])('gives %s its time-out', async (_case, path, body, timeoutMs) => {
    server.handle(() => undefined);
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const outcome = loaded.client.apiRequest(path, body ? { method: 'POST', body } : {});
    const settled = vi.fn();
    outcome.then(settled, settled);
    await server.received(1);

    vi.advanceTimersByTime(timeoutMs - 1);
    await new Promise((resolve) => setImmediate(resolve));
    expect(settled).not.toHaveBeenCalled();

    vi.advanceTimersByTime(1);
    await expect(outcome).rejects.toThrow(TIMEOUT_TEXT);
  });
});
