// The request path of the service's web API: headers, the bearer token, renewal before a request and
// after a 401 (session-protocol), time-outs, and one classed failure per request (service-failure).
// Every service call goes through `apiRequest` or `tokenRequest`.
import { API_BASE, exchange, LONG_TIMEOUT_MS, NORMAL_TIMEOUT_MS, UNAUTHORIZED } from './service-exchange';
import { asNoAnswer } from './service-failure';
import { endSession, isGrantRefused, isRefreshDue, renew, renewHolding } from './session-protocol';
import { sessionStore } from './session-store';

export { isDesktopShell } from './shell';
export {
  API_BASE,
  CLIENT_ID,
  LONG_TIMEOUT_MS,
  NORMAL_TIMEOUT_MS,
  OAUTH_SCOPE,
  TOKEN_ENDPOINT,
  tokenRequest,
  WEB_BASE,
} from './service-exchange';
export {
  DEFAULT_FAILURE_TEXT,
  errorMessageFrom,
  isNetworkFailure,
  NETWORK_TEXT,
  TIMEOUT_TEXT,
} from './service-failure';
export {
  holdingSession,
  isRefreshDue,
  refreshAccessToken,
  REFRESH_MARGIN_MS,
  SESSION_ENDED_TEXT,
  toSession,
  type TokenResponse,
} from './session-protocol';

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

  // The repeat's 401, and a 401 with nothing to renew with, end the session.
  if (!allowRetry) endSession(accessToken);
  let token: string | undefined;
  try {
    token = await renewal(true, accessToken);
  } catch (failure) {
    // Only the token endpoint's refusal of the grant ends it. A renewal that got no answer, or any
    // other failure, leaves the service holding the refresh token: this request failed for now.
    if (isGrantRefused(failure)) endSession(accessToken);
    throw asNoAnswer(failure);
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
