import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { createHash } from 'node:crypto';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, type Answer } from '../../test/fake-shell';
import { sendJson, startLocalServer, type LocalServer } from '../../test/local-server';

const REDIRECT = 'http://127.0.0.1:53682/callback';

let server: LocalServer;
let shell: ReturnType<typeof installFakeShell> | undefined;

/** The screen and its store as a window loads them, built against the given web base. */
async function showSignIn(webBase = server.url) {
  vi.stubEnv('VITE_WEB_BASE', webBase);
  vi.resetModules();
  const screenModule = await import('./sign-in-screen');
  const { sessionStore } = await import('../../lib/session-store');
  const router = createMemoryRouter(
    [
      { path: '/auth', element: <screenModule.SignInScreen /> },
      { path: '/contracts', element: <p>contracts</p> },
      { path: '/start', element: <p>start</p> },
    ],
    { initialEntries: ['/start', '/auth'] },
  );
  render(<RouterProvider router={router} />);
  const status = () => screen.getByTestId('sign-in-status').textContent;
  const primary = () => screen.getByRole<HTMLButtonElement>('button', { name: /متابعة عبر المتصفح|جارٍ فتح/ });
  return { ...screenModule, sessionStore, router, status, primary };
}

/** A browser that comes back with the screen's own state and a code, unless the case says otherwise. */
const redirectWith =
  (fields: Record<string, unknown>): Answer =>
  (args) => {
    const payload = args.payload as { state: string };
    return {
      code: 'code-1',
      state: payload.state,
      error: null,
      error_description: null,
      redirect_uri: REDIRECT,
      ...fields,
    };
  };

beforeEach(async () => {
  localStorage.clear();
  server = await startLocalServer((_request, response) =>
    sendJson(response, 200, { access_token: 'acc', refresh_token: 'ref', expires_in: 3600, user: { name: 'سارة' } }),
  );
});

afterEach(async () => {
  cleanup();
  shell?.remove();
  shell = undefined;
  vi.unstubAllEnvs();
  await server.close();
});

describe('SignInScreen', () => {
  it('signs in: PKCE values to the native flow, the code exchange, the session, and /contracts by replacement', async () => {
    let finishBrowser: (value: unknown) => void = () => undefined;
    shell = installFakeShell({
      begin_oauth_flow: () => new Promise((resolve) => (finishBrowser = resolve)),
    });
    const view = await showSignIn();
    expect(view.status()).toBe(view.statusTexts.idle);

    fireEvent.click(view.primary());
    await waitFor(() => expect(view.status()).toBe(view.statusTexts.awaiting));
    expect(view.primary().disabled).toBe(true);
    expect(view.primary().textContent).toBe('جارٍ فتح صفحة الدخول...');
    fireEvent.click(view.primary());
    expect(shell.calls).toHaveLength(1);

    const { payload } = shell.calls[0]?.args as {
      payload: { webBase: string; clientId: string; state: string; codeChallenge: string; scope: string };
    };
    expect(payload).toMatchObject({
      webBase: server.url,
      clientId: 'velkor-tracker-desktop',
      scope: 'tracker:read tracker:write',
    });
    expect(Object.keys(payload)).toEqual(['webBase', 'clientId', 'state', 'codeChallenge', 'scope']);
    expect([payload.state.length, payload.codeChallenge.length]).toEqual([32, 43]);

    await act(async () => finishBrowser(redirectWith({})({ payload })));
    await waitFor(() => expect(view.router.state.location.pathname).toBe('/contracts'));
    expect(view.router.state.historyAction).toBe('REPLACE');

    expect(server.requests).toHaveLength(1);
    const grant = JSON.parse(server.requests[0]?.body.toString() ?? '{}');
    expect(server.requests[0]?.url).toBe('/oauth/token');
    expect(Object.keys(grant)).toEqual(['grant_type', 'client_id', 'code', 'code_verifier', 'redirect_uri']);
    expect(grant).toMatchObject({ grant_type: 'authorization_code', code: 'code-1', redirect_uri: REDIRECT });
    expect(grant.code_verifier).toHaveLength(86);
    expect(createHash('sha256').update(grant.code_verifier).digest('base64url')).toBe(payload.codeChallenge);
    expect(view.sessionStore.getState()).toMatchObject({
      accessToken: 'acc',
      refreshToken: 'ref',
      user: { name: 'سارة' },
    });
  });

  it('drops a sign-in whose screen was left while the browser was open: no exchange, no session, no move', async () => {
    let finishBrowser: (value: unknown) => void = () => undefined;
    shell = installFakeShell({ begin_oauth_flow: () => new Promise((resolve) => (finishBrowser = resolve)) });
    const view = await showSignIn();
    fireEvent.click(view.primary());
    await waitFor(() => expect(view.status()).toBe(view.statusTexts.awaiting));
    await act(() => view.router.navigate(-1));
    expect(screen.getByText('start')).toBeTruthy();

    const sent = vi.spyOn(globalThis, 'fetch');
    const { payload } = shell.calls[0]?.args as { payload: { state: string } };
    finishBrowser(redirectWith({})({ payload }));
    // One turn of the event loop: the flow would have sent its exchange by then.
    await act(() => new Promise((resolve) => setTimeout(resolve)));

    expect(sent).not.toHaveBeenCalled();
    expect(view.sessionStore.getState().getSession()).toEqual({
      accessToken: null,
      refreshToken: null,
      expiresAt: null,
      user: null,
    });
    expect(localStorage.getItem('velkor-tracker-auth')).toBeNull();
    expect(view.router.state.location.pathname).toBe('/start');
  });

  it.each<[string, Answer, string, number]>([
    [
      'the browser came back with an error and its description',
      redirectWith({ code: null, error: 'access_denied', error_description: 'رفض المستخدم' }),
      'رفض المستخدم',
      0,
    ],
    ['an error without description', redirectWith({ code: null, error: 'access_denied' }), 'access_denied', 0],
    [
      'a code together with an error',
      redirectWith({ error: 'server_error', error_description: '' }),
      'server_error',
      0,
    ],
    ['an empty code', redirectWith({ code: '' }), 'لم يصل رمز الدخول من المتصفح. أعد المحاولة من جديد.', 0],
    ['no code', redirectWith({ code: null }), 'لم يصل رمز الدخول من المتصفح. أعد المحاولة من جديد.', 0],
    ['another state', redirectWith({ state: 'x'.repeat(32) }), 'تعذر التحقق من جلسة الربط الآمن. حاول مرة أخرى.', 0],
    [
      'a rejected native call (its time-out)',
      () => {
        throw 'sign-in timed out after 180 seconds';
      },
      'حدث خطأ غير متوقع أثناء تسجيل الدخول.',
      0,
    ],
  ])('fails on %s', async (_case, answer, message, tokenRequests) => {
    shell = installFakeShell({ begin_oauth_flow: answer });
    const view = await showSignIn();
    fireEvent.click(view.primary());

    expect((await screen.findByRole('alert')).textContent).toBe(message);
    expect(view.status()).toBe(view.statusTexts.idle);
    expect(view.primary().disabled).toBe(false);
    expect(server.requests).toHaveLength(tokenRequests);
    expect(view.sessionStore.getState().accessToken).toBeNull();
    expect(view.router.state.location.pathname).toBe('/auth');
  });

  it('shows both texts of a refused code exchange on two lines, then starts a new attempt afresh', async () => {
    server.handle((_request, response) =>
      sendJson(response, 400, { error: 'invalid_grant', error_description: 'Code expired' }),
    );
    shell = installFakeShell({ begin_oauth_flow: redirectWith({}) });
    const view = await showSignIn();
    fireEvent.click(view.primary());
    expect((await screen.findByRole('alert')).textContent).toBe('invalid_grant \nCode expired');
    expect(view.sessionStore.getState().accessToken).toBeNull();
    const firstState = (shell.calls[0]?.args.payload as { state: string }).state;

    shell.remove();
    shell = installFakeShell({ begin_oauth_flow: redirectWith({ code: '' }) });
    fireEvent.click(view.primary());
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe(view.NO_CODE_TEXT));
    expect((shell.calls[0]?.args.payload as { state: string }).state).not.toBe(firstState);
    expect(server.requests).toHaveLength(1);
  });

  it('outside the program shows the desktop-only text and calls nothing', async () => {
    const view = await showSignIn();
    fireEvent.click(view.primary());
    expect((await screen.findByRole('alert')).textContent).toBe(view.DESKTOP_ONLY_TEXT);
    expect(server.requests).toHaveLength(0);
  });

  it.each([
    ['the native opener', `http://127.0.0.1:1`, () => null, false],
    ['the engine when the opener fails', `http://127.0.0.1:1/`, () => Promise.reject('opener failed'), true],
  ])('opens the desktop page through %s', async (_case, webBase, answer, fallback) => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    shell = installFakeShell({ open_external_url: answer });
    const view = await showSignIn(webBase);
    fireEvent.click(screen.getByRole('button', { name: 'فتح صفحة التطبيق على الموقع' }));

    await waitFor(() => expect(shell?.calls).toHaveLength(1));
    // Lets the native call settle before looking for the fallback.
    await act(async () => undefined);
    expect(shell.calls[0]).toEqual({ name: 'open_external_url', args: { url: 'http://127.0.0.1:1/desktop/app' } });
    expect(open.mock.calls).toEqual(
      fallback ? [['http://127.0.0.1:1/desktop/app', '_blank', 'noopener,noreferrer']] : [],
    );
    expect(view.status()).toBe(view.statusTexts.idle);
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
