import { apiRequest, CLIENT_ID } from '../api-client';
import { sessionStore } from '../session-store';

/**
 * Tells the service to end the session; the caller clears the store whatever the outcome. The body
 * names the refresh token as it is when the request goes out: a renewal just before it (or after a
 * 401) rotates the token, and only the live one is worth revoking.
 */
export function logout(): Promise<unknown> {
  return apiRequest<unknown>('/auth/logout', {
    method: 'POST',
    body: () => JSON.stringify({ refresh_token: sessionStore.getState().refreshToken ?? null, client_id: CLIENT_ID }),
  });
}
