// The session's renewal protocol: one renewal at a time for the whole program, on the pair the stored
// record holds, and the end of the session after a refusal. `holdingSession` takes the lock every window
// shares; `renewHolding` assumes it is held; `renew` and `refreshAccessToken` take it themselves.
import { CLIENT_ID, TOKEN_ENDPOINT, tokenRequest } from './service-exchange';
import { DEFAULT_FAILURE_TEXT, refusalStatus } from './service-failure';
import { sessionStore, type Session, type SessionUser } from './session-store';

export const REFRESH_MARGIN_MS = 60_000;
export const SESSION_ENDED_TEXT = 'انتهت الجلسة، يرجى تسجيل الدخول مجدداً';

/** The token endpoint's answer for both grants. */
export interface TokenResponse {
  access_token: string;
  refresh_token?: string;
  expires_in: number;
  user?: SessionUser | null;
}

/** Maps a token response into a whole session; there is no session without an expiry. */
export function toSession(response: TokenResponse, now: number = Date.now()): Session {
  const seconds = response.expires_in;
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) throw new Error(DEFAULT_FAILURE_TEXT);
  return {
    accessToken: response.access_token,
    // Left undefined when absent, so that the stored record leaves it out.
    refreshToken: response.refresh_token as string | null,
    expiresAt: new Date(now + Math.max(seconds, 0) * 1000).toISOString(),
    user: response.user ?? null,
  };
}

/** Renewal is due with a refresh token and no access token, or within a minute of the expiry. */
export function isRefreshDue(session: Session, now: number = Date.now()): boolean {
  if (!session.refreshToken) return false;
  if (!session.accessToken) return true;
  if (!session.expiresAt) return false;
  const expiresAt = Date.parse(session.expiresAt);
  if (Number.isNaN(expiresAt)) return false;
  return expiresAt - now <= REFRESH_MARGIN_MS;
}

/**
 * True when the token endpoint itself refused the grant (400 or 401): the refresh token is spent, and
 * only a new sign-in helps. Any other failure of a renewal leaves the service holding the token.
 */
export function isGrantRefused(failure: unknown): boolean {
  const status = refusalStatus(failure);
  return status === 400 || status === 401;
}

const SESSION_LOCK = 'velkor-tracker-session';

/**
 * Runs `task` while no other window of the program, nor another task of this one, renews or ends the
 * session: the lock every page of the origin shares. Without Web Locks the task runs at once, and a window
 * that loses a race adopts the winner's pair (see `renewHolding`).
 */
export function holdingSession<T>(task: () => Promise<T>): Promise<T> {
  const locks = typeof navigator === 'undefined' ? undefined : navigator.locks;
  return locks ? (locks.request(SESSION_LOCK, task) as Promise<unknown> as Promise<T>) : task();
}

/**
 * Renews; the caller holds the session lock. The stored record comes first: another window may have
 * renewed since this one saw its token due or refused (`refusedToken`), and its pair is then this
 * window's too. A refused renewal looks at the record again before it fails, for a pair stored meanwhile.
 */
export async function renewHolding(force: boolean, refusedToken: string | null): Promise<string | undefined> {
  const stored = await sessionStore.getState().follow();
  if (!stored.refreshToken) return undefined;
  const newer = force ? !!stored.accessToken && stored.accessToken !== refusedToken : !isRefreshDue(stored);
  if (newer) return stored.accessToken ?? undefined;
  try {
    const answer = await tokenRequest<TokenResponse>(TOKEN_ENDPOINT, {
      method: 'POST',
      headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
      body: JSON.stringify({ grant_type: 'refresh_token', client_id: CLIENT_ID, refresh_token: stored.refreshToken }),
    });
    // Written before the lock is let go, so the next window to hold it reads this pair.
    await sessionStore.getState().setSession(toSession(answer));
    return answer.access_token;
  } catch (failure) {
    const now = await sessionStore.getState().follow();
    if (now.accessToken && now.refreshToken !== stored.refreshToken) return now.accessToken;
    throw failure;
  }
}

let refreshInFlight: Promise<string | undefined> | null = null;

/** Takes the lock and renews; callers in this window share the renewal in flight. */
export function renew(force: boolean, refusedToken: string | null): Promise<string | undefined> {
  refreshInFlight ??= holdingSession(() => renewHolding(force, refusedToken)).finally(() => {
    refreshInFlight = null;
  });
  return refreshInFlight;
}

/** The access token to use, renewed when due (or when forced); takes the lock when it renews. */
export async function refreshAccessToken(force = false): Promise<string | undefined> {
  const session = sessionStore.getState().getSession();
  if (!session.refreshToken) return undefined;
  if (!force && !isRefreshDue(session)) return session.accessToken ?? undefined;
  return renew(force, session.accessToken);
}

/** Ends the session after a refusal, unless the window holds a newer one by now (another window's sign-in). */
export function endSession(refusedToken: string | null): never {
  const state = sessionStore.getState();
  if (state.accessToken === refusedToken) void state.clear();
  throw new Error(SESSION_ENDED_TEXT);
}
