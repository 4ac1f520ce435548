import { Navigate, Outlet } from 'react-router';
import { isSignedIn, sessionStore } from '../lib/session-store';

/**
 * Shows the signed-in routes while this window's store holds a token, else sends the window to /auth.
 * Until the stored record has been read nothing is decided and nothing is shown.
 */
export function RequireSession() {
  const hydrated = sessionStore((state) => state.hydrated);
  const accessToken = sessionStore((state) => state.accessToken);
  const refreshToken = sessionStore((state) => state.refreshToken);
  if (!hydrated) return null;
  return isSignedIn({ accessToken, refreshToken }) ? <Outlet /> : <Navigate to="/auth" replace />;
}
