import { Navigate, Outlet } from 'react-router';
import { isSignedIn, sessionStore } from '../lib/session-store';

/** Shows the signed-in routes while this window's store holds a token, else sends the window to /auth. */
export function RequireSession() {
  const accessToken = sessionStore((state) => state.accessToken);
  const refreshToken = sessionStore((state) => state.refreshToken);
  return isSignedIn({ accessToken, refreshToken }) ? <Outlet /> : <Navigate to="/auth" replace />;
}
