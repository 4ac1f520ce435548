import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { sessionStore, type Session } from '../lib/session-store';
import { App } from './app';
import { routes } from './routes';

const signedIn: Partial<Session> = { accessToken: 'a', refreshToken: 'r' };
const signedOut: Partial<Session> = { accessToken: null, refreshToken: null };

function show(path: string) {
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  // The screens' queries stay idle here: routing is what is tested, not the service.
  const queryClient = new QueryClient({ defaultOptions: { queries: { enabled: false } } });
  const view = render(
    <QueryClientProvider client={queryClient}>
      <RouterProvider router={router} />
    </QueryClientProvider>,
  );
  const screen = () => view.container.querySelector('[data-screen]')?.getAttribute('data-screen');
  return { router, screen, queryClient };
}

describe('routes and RequireSession', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => {
    cleanup();
    sessionStore.setState({ hydrated: true });
    void sessionStore.getState().clear();
  });

  it.each([
    ['/', signedOut, 'auth', '/auth'],
    ['/', signedIn, 'tracker', '/tracker'],
    ['/nothing-here', signedIn, 'tracker', '/tracker'],
    ['/TRACKER/', signedIn, 'tracker', '/TRACKER/'],
    ['/tracker?contractId=12', signedIn, 'tracker', '/tracker'],
    ['/contracts', signedIn, 'contracts', '/contracts'],
    ['/diary', signedIn, 'diary', '/diary'],
    ['/settings', { accessToken: null, refreshToken: 'r' }, 'settings', '/settings'],
    ['/about', { accessToken: '', refreshToken: '' }, 'auth', '/auth'],
    ['/settings', signedOut, 'auth', '/auth'],
    ['/auth', signedIn, 'auth', '/auth'],
  ])('%s with %o shows %s at %s', (path, tokens, expectedScreen, expectedPath) => {
    sessionStore.getState().setSession({ ...tokens, expiresAt: null, user: null });
    const { router, screen } = show(path);
    expect(screen()).toBe(expectedScreen);
    expect(router.state.location.pathname).toBe(expectedPath);
  });

  it('keeps the query of a signed-in route and adds no history entry on replacements', () => {
    sessionStore.getState().setSession(signedIn);
    const { router } = show('/tracker?contractId=12');
    expect(router.state.location.search).toBe('?contractId=12');

    const redirected = show('/nothing-here').router;
    expect(redirected.state.historyAction).toBe('REPLACE');
  });

  it('moves a signed-in route to /auth as soon as the session is cleared, forgetting the cached data', () => {
    sessionStore.getState().setSession(signedIn);
    const { router, screen, queryClient } = show('/diary');
    expect(screen()).toBe('diary');
    // The account's list, as a signed-in screen left it.
    queryClient.setQueryData(['contracts'], [{ id: 7 }]);

    act(() => void sessionStore.getState().clear());

    expect(screen()).toBe('auth');
    expect(router.state.location.pathname).toBe('/auth');
    expect(queryClient.getQueryCache().getAll()).toEqual([]);
  });

  it('decides nothing until the stored session has been read', () => {
    sessionStore.setState({ hydrated: false, accessToken: null, refreshToken: null });
    const { router, screen } = show('/diary');
    expect([screen(), router.state.location.pathname]).toEqual([undefined, '/diary']);

    act(() => void sessionStore.setState({ hydrated: true, accessToken: 'a' }));

    expect([screen(), router.state.location.pathname]).toEqual(['diary', '/diary']);
  });

  it('routes by the address hash: a page opened without one ends at /auth when signed out', () => {
    window.location.hash = '';
    // As the page starts it: inside the window's query cache.
    render(
      <QueryClientProvider client={new QueryClient()}>
        <App />
      </QueryClientProvider>,
    );
    expect(window.location.hash).toBe('#/auth');
  });
});
