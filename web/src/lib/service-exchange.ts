// The service's addresses and identity, and one exchange with it: a request under one timer that also
// covers reading the body, whose failures come out classed (service-failure).
import { failureOfAnswer, failureOfThrown } from './service-failure';

const DEFAULT_WEB_BASE = 'http://127.0.0.1:47210';

/** The service's web site (scheme and host, no trailing "/"); a build setting. */
export const WEB_BASE: string = import.meta.env.VITE_WEB_BASE || DEFAULT_WEB_BASE;
export const API_BASE = `${WEB_BASE}/api/tracker/v2`;
export const TOKEN_ENDPOINT = `${WEB_BASE.replace(/\/$/, '')}/oauth/token`;
export const CLIENT_ID = 'velkor-tracker-desktop';
export const OAUTH_SCOPE = 'tracker:read tracker:write';

export const NORMAL_TIMEOUT_MS = 30_000;
export const LONG_TIMEOUT_MS = 90_000;

export const UNAUTHORIZED = Symbol('unauthorized');

/**
 * One exchange. With `unauthorized` set, a 401 is handed back unread instead of being treated as a
 * failed status.
 */
export async function exchange<T>(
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
    if (!response.ok) throw await failureOfAnswer(response);
    if (response.status === 204) return {} as T;
    return (await response.json()) as T;
  } catch (error) {
    throw failureOfThrown(error);
  } finally {
    clearTimeout(timer);
  }
}

/** The token endpoint, without a token, a refresh or special handling of 401. */
export async function tokenRequest<T>(url: string, init: RequestInit = {}, timeoutMs = NORMAL_TIMEOUT_MS): Promise<T> {
  return (await exchange<T>(url, init, timeoutMs, false)) as T;
}
