import { useQueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';
import { Navigate, Outlet } from 'react-router';
import { isSignedIn, sessionStore } from '../lib/session-store';

/**
 * Shows the signed-in routes while this window's store holds a token, else sends the window to /auth.
 * Until the stored record has been read nothing is decided and nothing is shown. A window that is signed
 * out (sign-out in any window, or a refusal no renewal cured) forgets the account's cached data and errors,
 * so that the next account never sees them. A renewal, in this window or another, changes nothing here.
 */
export function RequireSession() {
  const hydrated = sessionStore((state) => state.hydrated);
  const signedIn = sessionStore(isSignedIn);
  const queryClient = useQueryClient();
  useEffect(() => {
    if (hydrated && !signedIn) queryClient.clear();
  }, [hydrated, signedIn, queryClient]);
  if (!hydrated) return null;
  return signedIn ? <Outlet /> : <Navigate to="/auth" replace />;
}
