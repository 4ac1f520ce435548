import { apiRequestHolding, CLIENT_ID, holdingSession } from '../api-client';
import { sessionStore } from '../session-store';

/**
 * Signs the program out: tells the service to end the session, then stores the signed-out record, which
 * every window follows. Both run under the session lock on the record as it stands, so the refresh token
 * named is the live one whichever window renewed last (a renewal just before, or after a 401, rotates it
 * first), and no window can renew in between and store a pair over the sign-out. The session ends here
 * whatever the service answers; the promise rejects only when the signed-out record could not be stored.
 */
export function logout(): Promise<void> {
  return holdingSession(async () => {
    await sessionStore.getState().follow();
    try {
      await apiRequestHolding<unknown>('/auth/logout', {
        method: 'POST',
        body: () =>
          JSON.stringify({ refresh_token: sessionStore.getState().refreshToken ?? null, client_id: CLIENT_ID }),
      });
    } catch {
      // Not the caller's concern: the session is ended all the same.
    }
    await sessionStore.getState().clear();
  });
}
