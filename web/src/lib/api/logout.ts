import { apiRequest, CLIENT_ID } from '../api-client';
import { sessionStore } from '../session-store';

/** Tells the service to end the session; the caller clears the store whatever the outcome. */
export function logout(): Promise<unknown> {
  const refreshToken = sessionStore.getState().refreshToken ?? null;
  return apiRequest<unknown>('/auth/logout', {
    method: 'POST',
    body: JSON.stringify({ refresh_token: refreshToken, client_id: CLIENT_ID }),
  });
}
