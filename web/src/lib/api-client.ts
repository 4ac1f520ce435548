// The client of the service's web API and token endpoint: bearer token, renewal before expiry and after
// a 401 (one at a time for the whole program, on the pair the stored record holds), time-outs, and one
// message per failure. Every service call goes through `apiRequest` or `tokenRequest`.
import { sessionStore, type Session, type SessionUser } from './session-store';

export { isDesktopShell } from './shell';

const DEFAULT_WEB_BASE = 'http://127.0.0.1:47210';

/** The service's web site (scheme and host, no trailing "/"); a build setting. */
export const WEB_BASE: string = import.meta.env.VITE_WEB_BASE || DEFAULT_WEB_BASE;
export const API_BASE = `${WEB_BASE}/api/tracker/v2`;
export const TOKEN_ENDPOINT = `${WEB_BASE.replace(/\/$/, '')}/oauth/token`;
export const CLIENT_ID = 'velkor-tracker-desktop';
export const OAUTH_SCOPE = 'tracker:read tracker:write';

export const REFRESH_MARGIN_MS = 60_000;
export const NORMAL_TIMEOUT_MS = 30_000;
export const LONG_TIMEOUT_MS = 90_000;

export const DEFAULT_FAILURE_TEXT = 'تعذر إتمام الطلب حالياً.';
export const TIMEOUT_TEXT = 'انتهت مهلة الاتصال بالخادم. تحقق من اتصال الإنترنت.';
export const NETWORK_TEXT = 'فشل الاتصال بالخادم. تحقق من اتصال الإنترنت.';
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

function textsOf(source: unknown): string[] {
  if (typeof source === 'string') {
    const trimmed = source.trim();
    return trimmed ? [trimmed] : [];
  }
  if (Array.isArray(source)) {
    return source.filter((item): item is string => typeof item === 'string').flatMap(textsOf);
  }
  return [];
}

/** One message from an error answer: the body's messages, else its text, else the fallback. */
export function errorMessageFrom(body: unknown, text = '', fallback = ''): string {
  if (body !== null && typeof body === 'object') {
    const record = body as Record<string, unknown>;
    const sources: unknown[] = [record.message, record.error, record.error_description];
    const errors = record.errors;
    if (errors !== null && typeof errors === 'object') sources.push(...Object.values(errors));
    const messages = [...new Set(sources.flatMap(textsOf))];
    if (messages.length > 0) return messages.join(' \n');
  }
  const trimmed = text.trim();
  if (trimmed) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(trimmed);
    } catch {
      return trimmed;
    }
    return errorMessageFrom(parsed, '', fallback);
  }
  return fallback || DEFAULT_FAILURE_TEXT;
}

function isErrorObject(value: unknown): value is { name: string; message: string } {
  return (
    value instanceof Error ||
    (typeof value === 'object' && value !== null && typeof (value as { message?: unknown }).message === 'string')
  );
}

/**
 * True for failures of the network class: a request that got no whole answer (the service unreachable,
 * the connection cut, the time-out). A failure the service answered never is one, whatever its words.
 */
export function isNetworkFailure(value: unknown): boolean {
  return isErrorObject(value) && (value as { noAnswer?: unknown }).noAnswer === true;
}

/** The errors made of a failed status whose body was read whole: the service answered. */
const answered = new WeakSet<object>();

/** Marked so that it survives module copies and compares equal to a plain error of the same text. */
function noAnswer(text: string): Error {
  return Object.defineProperty(new Error(text), 'noAnswer', { value: true });
}

// What the engine raises before a whole answer is in: AbortError for the time-out, TypeError for a
// failed or cut connection (the body included). A failed answer is never of the network class, even
// where its words give it the network text.
function classify(error: unknown): unknown {
  if (isErrorObject(error) && !answered.has(error)) {
    if (error.name === 'AbortError') return noAnswer(TIMEOUT_TEXT);
    if (error.name === 'TypeError') return noAnswer(NETWORK_TEXT);
  }
  if (isErrorObject(error) && (error.message.includes('fetch') || error.message.includes('network'))) {
    return new Error(NETWORK_TEXT);
  }
  return error;
}

async function failedAnswer(response: Response): Promise<Error> {
  const text = await response.text();
  let body: unknown;
  if ((response.headers.get('content-type') ?? '').includes('json')) {
    try {
      body = JSON.parse(text);
    } catch {
      body = undefined;
    }
  }
  const failure = new Error(errorMessageFrom(body, text, response.statusText));
  answered.add(failure);
  return failure;
}

const UNAUTHORIZED = Symbol('unauthorized');

/**
 * One exchange under one timer that also covers reading the body. With `unauthorized` set, a 401 is
 * handed back unread instead of being treated as a failed status.
 */
async function exchange<T>(
  url: string,
  init: RequestInit,
  timeoutMs: number,
  unauthorized: boolean,
): Promise<T | typeof UNAUTHORIZED> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const response = await fetch(url, { ...init, signal: controller.signal });
    if (unauthorized && response.status === 401) {
      // Not read, only released.
      response.body?.cancel().catch(() => undefined);
      return UNAUTHORIZED;
    }
    if (!response.ok) throw await failedAnswer(response);
    if (response.status === 204) return {} as T;
    return (await response.json()) as T;
  } catch (error) {
    throw classify(error);
  } finally {
    clearTimeout(timer);
  }
}

/** The token endpoint, without a token, a refresh or special handling of 401. */
export async function tokenRequest<T>(url: string, init: RequestInit = {}, timeoutMs = NORMAL_TIMEOUT_MS): Promise<T> {
  return (await exchange<T>(url, init, timeoutMs, false)) as T;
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
 * Renews with the session lock held. The stored record comes first: another window may have renewed
 * since this one saw its token due or refused (`refusedToken`), and its pair is then this window's too. A
 * refused renewal looks at the record again before it fails, for a pair stored meanwhile.
 */
async function renewHolding(force: boolean, refusedToken: string | null): Promise<string | undefined> {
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

/** One renewal at a time for the whole program; callers in this window share the one in flight. */
function renew(force: boolean, refusedToken: string | null): Promise<string | undefined> {
  refreshInFlight ??= holdingSession(() => renewHolding(force, refusedToken)).finally(() => {
    refreshInFlight = null;
  });
  return refreshInFlight;
}

/** The access token to use, renewed when due (or when forced). */
export async function refreshAccessToken(force = false): Promise<string | undefined> {
  const session = sessionStore.getState().getSession();
  if (!session.refreshToken) return undefined;
  if (!force && !isRefreshDue(session)) return session.accessToken ?? undefined;
  return renew(force, session.accessToken);
}

/** Ends the session after a refusal, unless the window holds a newer one by now (another window's sign-in). */
function endSession(refusedToken: string | null): never {
  const state = sessionStore.getState();
  if (state.accessToken === refusedToken) void state.clear();
  throw new Error(SESSION_ENDED_TEXT);
}

/**
 * A request's method, headers and body. A body that names the session (the sign-out's refresh token)
 * is given as a function: it is made just before each send, after any renewal has rotated the tokens.
 */
export type ApiInit = Omit<RequestInit, 'body'> & { body?: RequestInit['body'] | (() => RequestInit['body']) };

type Renewal = (force: boolean, refusedToken: string | null) => Promise<string | undefined>;

async function request<T>(path: string, init: ApiInit, allowRetry: boolean, renewal: Renewal): Promise<T> {
  if (isRefreshDue(sessionStore.getState().getSession())) {
    // A failed renewal is not reported: the request goes out with what there is, and a 401 follows.
    await renewal(false, null).catch(() => undefined);
  }

  const body = typeof init.body === 'function' ? init.body() : init.body;
  const isForm = typeof FormData !== 'undefined' && body instanceof FormData;
  const headers = new Headers({ Accept: 'application/json' });
  new Headers(init.headers).forEach((value, name) => headers.set(name, value));
  if (body !== undefined && body !== null && !isForm) headers.set('Content-Type', 'application/json');
  const accessToken = sessionStore.getState().getAccessToken();
  if (accessToken) headers.set('Authorization', `Bearer ${accessToken}`);

  const timeoutMs = isForm || path.includes('/batch') ? LONG_TIMEOUT_MS : NORMAL_TIMEOUT_MS;
  const result = await exchange<T>(`${API_BASE}${path}`, { ...init, body, headers }, timeoutMs, true);
  if (result !== UNAUTHORIZED) return result;

  if (!allowRetry) endSession(accessToken);
  let token: string | undefined;
  try {
    token = await renewal(true, accessToken);
  } catch {
    endSession(accessToken);
  }
  if (!token) endSession(accessToken);
  return request<T>(path, init, false, renewal);
}

/**
 * An API request: `path` is appended to `API_BASE`. Resolves with the parsed JSON (an empty object
 * for 204); rejects with an Error whose message is the service's message or one of the texts above.
 */
export function apiRequest<T>(path: string, init: ApiInit = {}, allowRetry = true): Promise<T> {
  return request<T>(path, init, allowRetry, renew);
}

/** `apiRequest` for a task that holds the session lock already (`holdingSession`): it renews in place. */
export function apiRequestHolding<T>(path: string, init: ApiInit = {}): Promise<T> {
  return request<T>(path, init, true, renewHolding);
}
