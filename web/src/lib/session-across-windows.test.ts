// @vitest-environment node
// One session for the whole program: three windows over one stored record against the stand-in service,
// which rotates the refresh token at every renewal and gives a rotated token's successor again only for
// 30 s. The tracker window signed in; the diary and settings windows opened after it.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
// First: the program's origin, before any session store is made.
import { installWebLocks, openProgramWindow, type ProgramWindow } from '../test/program-windows';
import { startDevService, type DevService } from '../../../devservice/src/service.ts';
import { storedOpened } from '../test/stored-session';
import type { Session } from './session-store';

const ACCESS_TTL_MS = 3_600_000;

interface Windows {
  tracker: ProgramWindow;
  diary: ProgramWindow;
  settings: ProgramWindow;
}

describe('one session across windows', () => {
  let service: DevService;
  let opened: ProgramWindow[] = [];
  let removeLocks: () => void = () => undefined;

  beforeAll(async () => {
    service = await startDevService({
      publicPort: 0,
      updatesPort: null,
      controlPort: 0,
      log: null,
      // The service's time is the test's, which moves only when the test says.
      clock: () => Date.now(),
    });
  });
  afterAll(() => service.close());

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] });
    localStorage.clear();
    service.state.reset();
  });
  afterEach(() => {
    for (const window of opened) window.close();
    opened = [];
    removeLocks();
    removeLocks = () => undefined;
    vi.useRealTimers();
    vi.unstubAllEnvs();
  });

  const open = async (label: string) => {
    const window = await openProgramWindow(service.webBase, label);
    opened.push(window);
    return window;
  };
  const later = (ms: number) => vi.setSystemTime(Date.now() + ms);
  const refreshGrants = () =>
    service.state.tokenGrants.filter((grant) => grant.grant_type === 'refresh_token').map((grant) => grant.ok);
  /** The refresh token the service would still renew: issued, neither rotated nor revoked. */
  const liveRefreshToken = () => {
    const live = [...service.state.refreshTokens.values()].filter((token) => !token.revoked && !token.successor);
    expect(live).toHaveLength(1);
    return live[0]!.token;
  };
  const signedOut: Session = { accessToken: null, refreshToken: null, expiresAt: null, user: null };

  // A renewal by the tracker a little before the access token's expiry, then a minute on: the first access
  // token has expired and the first refresh token lies past its reuse grace.
  const trackerRenews = async ({ tracker }: Windows) => {
    later(ACCESS_TTL_MS - 30_000);
    await tracker.client.apiRequest('/contracts');
    later(60_000);
  };
  // The tracker and the diary both find the access token due, at the same moment.
  const bothRenew = ({ tracker, diary }: Windows) => {
    later(ACCESS_TTL_MS - 30_000);
    return Promise.all([tracker.client.apiRequest('/contracts'), diary.client.apiRequest('/config')]);
  };

  it.each<{
    what: string;
    locks: boolean;
    before?: (windows: Windows) => Promise<void>;
    act: (windows: Windows) => Promise<unknown>;
    signedIn: boolean;
    renewals: boolean[];
  }>([
    {
      what: 'a sign-out in the older window',
      locks: true,
      before: trackerRenews,
      act: ({ settings }) => settings.logout(),
      signedIn: false,
      renewals: [true],
    },
    {
      what: 'the older window’s next request',
      locks: true,
      before: trackerRenews,
      act: ({ diary }) => diary.client.apiRequest('/contracts'),
      signedIn: true,
      renewals: [true],
    },
    {
      what: 'two renewals at once',
      locks: true,
      act: bothRenew,
      signedIn: true,
      renewals: [true],
    },
    {
      // The loser is given the winner's pair within the service's reuse grace.
      what: 'two renewals at once without Web Locks',
      locks: false,
      act: bothRenew,
      signedIn: true,
      renewals: [true, true],
    },
  ])('$what', async ({ locks, before, act, signedIn, renewals }) => {
    if (locks) removeLocks = installWebLocks();
    const tracker = await open('tracker');
    const pair = service.state.issueTokens('velkor-tracker-desktop', 'tracker:read tracker:write');
    await tracker.sessionStore.getState().setSession(tracker.client.toSession({ ...pair, user: { ...pair.user } }));
    const windows: Windows = { tracker, diary: await open('work-diary'), settings: await open('settings') };
    await before?.(windows);
    const liveBefore = liveRefreshToken();

    await act(windows);

    const everyWindow = () => Object.values(windows).map((window) => window.sessionStore.getState().getSession());
    if (signedIn) {
      const live = liveRefreshToken();
      await vi.waitFor(() =>
        expect(new Set(everyWindow().map((session) => session.refreshToken))).toEqual(new Set([live])),
      );
      const [held] = everyWindow();
      expect(service.state.validAccessToken(held!.accessToken!)).toBeDefined();
      expect(everyWindow()).toEqual(Array(3).fill(held));
      expect((await storedOpened()).state).toEqual(held);
      expect((await open('next start')).sessionStore.getState().getSession()).toEqual(held);
      expect(service.state.logouts).toEqual([]);
    } else {
      await vi.waitFor(() => expect(everyWindow()).toEqual(Array(3).fill(signedOut)));
      expect((await storedOpened()).state).toEqual(signedOut);
      expect((await open('next start')).sessionStore.getState().getSession()).toEqual(signedOut);
      expect(service.state.logouts).toMatchObject([{ refresh_token: liveBefore, refresh_token_revoked: true }]);
    }
    expect(refreshGrants()).toEqual(renewals);
  });

  // The service refuses the tracker's access token (revoked early), so its next request renews by force.
  it.each<{ what: string; tokenEndpoint: () => void; signedIn: boolean; renewals: boolean[] }>([
    {
      what: 'the token endpoint cuts the connection',
      tokenEndpoint: () => service.faults.add({ path: '/oauth/token', drop: true }),
      signedIn: true,
      renewals: [],
    },
    {
      what: 'the token endpoint answers 503',
      tokenEndpoint: () => service.faults.add({ path: '/oauth/token', status: 503 }),
      signedIn: true,
      renewals: [],
    },
    {
      what: 'the token endpoint fails (500)',
      tokenEndpoint: () => service.faults.add({ path: '/oauth/token', status: 500 }),
      signedIn: true,
      renewals: [],
    },
    {
      what: 'the token endpoint refuses the grant (400)',
      tokenEndpoint: () => service.state.expireTokens('refresh'),
      signedIn: false,
      renewals: [false],
    },
  ])('a forced renewal after a 401 when $what', async ({ tokenEndpoint, signedIn, renewals }) => {
    removeLocks = installWebLocks();
    const tracker = await open('tracker');
    const pair = service.state.issueTokens('velkor-tracker-desktop', 'tracker:read tracker:write');
    await tracker.sessionStore.getState().setSession(tracker.client.toSession({ ...pair, user: { ...pair.user } }));
    const windows: Windows = { tracker, diary: await open('work-diary'), settings: await open('settings') };
    const before = tracker.sessionStore.getState().getSession();
    service.state.accessTokens.get(before.accessToken!)!.revoked = true;
    tokenEndpoint();

    const failure = await tracker.client.apiRequest('/contracts').catch((caught: unknown) => caught);

    const everyWindow = () => Object.values(windows).map((window) => window.sessionStore.getState().getSession());
    if (signedIn) {
      // No answer about the grant: the request failed for now, in the network class; the pair stands.
      expect(tracker.client.isNetworkFailure(failure)).toBe(true);
      expect(everyWindow()).toEqual(Array(3).fill(before));
      expect((await storedOpened()).state).toEqual(before);
      expect(liveRefreshToken()).toBe(before.refreshToken);
    } else {
      expect(failure).toEqual(new Error(tracker.client.SESSION_ENDED_TEXT));
      expect(tracker.client.isNetworkFailure(failure)).toBe(false);
      await vi.waitFor(() => expect(everyWindow()).toEqual(Array(3).fill(signedOut)));
      expect((await storedOpened()).state).toEqual(signedOut);
    }
    expect(refreshGrants()).toEqual(renewals);
  });
});
