import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { QueryClientProvider } from '@tanstack/react-query';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Contract } from '../../lib/api/types';
import { engineOffline, resetEngineNetwork } from '../../test/engine-network';
import { sendJson, startLocalServer, type LocalServer } from '../../test/local-server';

let server: LocalServer;

/** Answers GET /contracts with the list, or with a failure status and message. */
function serveContracts(answer: Contract[] | { status: number; message: string }) {
  server.handle((_request, response) =>
    Array.isArray(answer)
      ? sendJson(response, 200, answer)
      : sendJson(response, answer.status, { message: answer.message }),
  );
}

async function showContracts(user: { name?: string } | null = { name: 'سارة المطيري' }) {
  vi.stubEnv('VITE_WEB_BASE', server.url);
  vi.resetModules();
  const { ContractsScreen } = await import('./contracts-screen');
  const { sessionStore } = await import('../../lib/session-store');
  const { makeQueryClient } = await import('../../app/query-client');
  sessionStore.getState().setSession({ accessToken: 'a', refreshToken: 'r', expiresAt: null, user });
  const queryClient = makeQueryClient();
  // The three retries stay; only their waits go.
  queryClient.setDefaultOptions({ queries: { ...queryClient.getDefaultOptions().queries, retryDelay: 0 } });
  const router = createMemoryRouter(
    [
      { path: '/contracts', element: <ContractsScreen /> },
      { path: '/tracker', element: <p>tracker</p> },
    ],
    { initialEntries: ['/contracts'] },
  );
  render(
    <QueryClientProvider client={queryClient}>
      <RouterProvider router={router} />
    </QueryClientProvider>,
  );
  return { router, queryClient };
}

const card = (title: string) => screen.getByText(title).closest('article') as HTMLElement;
const summary = (label: string) => screen.getByText(label).nextElementSibling?.textContent;

beforeEach(async () => {
  localStorage.clear();
  server = await startLocalServer();
});

afterEach(async () => {
  cleanup();
  resetEngineNetwork();
  vi.unstubAllEnvs();
  await server.close();
});

describe('ContractsScreen', () => {
  it.each<[string, Partial<Contract>, string, string, string, string, boolean]>([
    // title, fields, rate, limit, week line, bar width, manual mark
    ['no week summary', { hourly_rate: 12.5, weekly_limit: 40 }, '$12.5/س', '40س', '0د / 0د', '0%', false],
    [
      '90 of 120 minutes',
      { weekly_limit: 7.5, week_summary: { used_minutes: 90, remaining_minutes: 30 }, allow_manual_time: true },
      '$0/س',
      '7س 30د',
      '1س 30د / 2س',
      '75%',
      true,
    ],
    [
      '2 of 3 minutes',
      { weekly_limit: null, week_summary: { used_minutes: 2, remaining_minutes: 1 } },
      '$0/س',
      '0د',
      '2د / 3د',
      '67%',
      false,
    ],
    [
      '130 minutes, none left',
      { hourly_rate: 20, week_summary: { used_minutes: 130 } },
      '$20/س',
      '0د',
      '2س 10د / 2س 10د',
      '100%',
      false,
    ],
  ])('shows %s', async (title, fields, rate, limit, weekLine, barWidth, manual) => {
    serveContracts([{ id: 1, project_title: title, client_name: 'عميل', status: 'active', ...fields }]);
    await showContracts();
    await screen.findByText(title);
    const shown = card(title);
    expect(within(shown).getByText(rate)).toBeTruthy();
    expect(within(shown).getByText(`الحد الأسبوعي: ${limit}`)).toBeTruthy();
    expect(within(shown).getByTestId('week-line').textContent).toBe(weekLine);
    expect(within(shown).getByTestId('week-bar').style.width).toBe(barWidth);
    expect(within(shown).queryByText('السماح بإدخال وقت يدوي') !== null).toBe(manual);
    expect(within(shown).getByText('active')).toBeTruthy();
  });

  it('lists contracts in the service’s order, counts them, filters by search and opens the tracker', async () => {
    serveContracts([
      { id: 7, project_title: 'Website Redesign', client_name: 'شركة النور' },
      { id: 3, project_title: 'تطبيق الجوال', client_name: 'Acme Labs' },
    ]);
    const { router } = await showContracts(null);
    await screen.findByText('Website Redesign');
    expect(screen.getAllByRole('article').map((article) => article.dataset.contractId)).toEqual(['7', '3']);
    expect(summary('إجمالي العقود')).toBe('2');
    expect(screen.getAllByText('المستخدم')).toHaveLength(2);

    const search = screen.getByPlaceholderText('بحث عن العقود');
    fireEvent.change(search, { target: { value: '  acme ' } });
    expect(screen.getAllByRole('article').map((article) => article.dataset.contractId)).toEqual(['3']);
    fireEvent.change(search, { target: { value: 'النور' } });
    expect(screen.getAllByRole('article').map((article) => article.dataset.contractId)).toEqual(['7']);
    expect(summary('إجمالي العقود')).toBe('2');

    fireEvent.click(within(card('Website Redesign')).getByRole('button', { name: 'فتح التتبع' }));
    await screen.findByText('tracker');
    expect(router.state.location.pathname + router.state.location.search).toBe('/tracker?contractId=7');
    expect(router.state.historyAction).toBe('PUSH');
  });

  it('shows the loading line, then for an empty list the panel whose button opens the projects page', async () => {
    let answer: () => void = () => undefined;
    server.handle((_request, response) => (answer = () => sendJson(response, 200, [])));
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await showContracts();
    expect(await screen.findByText('جاري تحميل العقود...')).toBeTruthy();
    expect(screen.queryByText('لا توجد عقود مفتوحة حالياً')).toBeNull();
    await server.received(1);

    act(() => answer());
    await screen.findByText('لا توجد عقود مفتوحة حالياً');
    expect(screen.queryByText('جاري تحميل العقود...')).toBeNull();
    expect(summary('إجمالي العقود')).toBe('0');
    expect(summary('الحساب')).toBe('سارة المطيري');
    fireEvent.click(screen.getByRole('button', { name: 'ابحث عن عمل' }));
    expect(open).toHaveBeenCalledWith(`${server.url}/projects`, '_blank');
  });

  it('started offline, sends nothing and shows the loading line, then fetches when the network is back', async () => {
    serveContracts([{ id: 5, project_title: 'عقد' }]);
    const network = engineOffline();
    const { queryClient } = await showContracts();
    await waitFor(() => expect(queryClient.getQueryState(['contracts'])?.fetchStatus).toBe('paused'));
    expect(server.requests).toHaveLength(0);
    expect(screen.getByText('جاري تحميل العقود...')).toBeTruthy();
    expect(screen.queryByText('لا توجد عقود مفتوحة حالياً')).toBeNull();

    act(() => network.comeBack());
    await screen.findByText('عقد');
    expect(server.requests).toHaveLength(1);
    expect(screen.queryByText('جاري تحميل العقود...')).toBeNull();
  });

  it('shows the error after the retries, without cards or panel, and keeps the last cards on a later failure', async () => {
    serveContracts({ status: 500, message: 'الخدمة متوقفة' });
    const { queryClient } = await showContracts();
    expect((await screen.findByRole('alert')).textContent).toBe('الخدمة متوقفة');
    expect(server.requests).toHaveLength(4);
    expect(screen.queryAllByRole('article')).toHaveLength(0);
    expect(screen.queryByText('لا توجد عقود مفتوحة حالياً')).toBeNull();
    expect(summary('إجمالي العقود')).toBe('0');

    serveContracts([{ id: 5, project_title: 'عقد' }]);
    await act(() => queryClient.refetchQueries({ queryKey: ['contracts'] }));
    // The query's observers hear of the result in a batch of their own, after the refetch resolves.
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    serveContracts({ status: 503, message: 'عطل مؤقت' });
    await act(() => queryClient.refetchQueries({ queryKey: ['contracts'] }));
    expect((await screen.findByRole('alert')).textContent).toBe('عطل مؤقت');
    expect(card('عقد')).toBeTruthy();
  });
});
