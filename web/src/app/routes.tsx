import { Navigate, type RouteObject } from 'react-router';
import { AboutScreen } from '../screens/about/about-screen';
import { SignInScreen } from '../screens/auth/sign-in-screen';
import { ContractsScreen } from '../screens/contracts/contracts-screen';
import { WorkDiaryScreen } from '../screens/diary/work-diary-screen';
import { SettingsScreen } from '../screens/settings/settings-screen';
import { TrackerScreen } from '../screens/tracker/tracker-screen';
import { RequireSession } from './require-session';

// Paths match regardless of letter case and of a trailing "/"; the query part plays no part.
export const routes: RouteObject[] = [
  { path: '/auth', element: <SignInScreen /> },
  {
    element: <RequireSession />,
    children: [
      { path: '/contracts', element: <ContractsScreen /> },
      { path: '/tracker', element: <TrackerScreen /> },
      { path: '/diary', element: <WorkDiaryScreen /> },
      { path: '/settings', element: <SettingsScreen /> },
      { path: '/about', element: <AboutScreen /> },
    ],
  },
  { path: '/', element: <Navigate to="/tracker" replace /> },
  { path: '*', element: <Navigate to="/tracker" replace /> },
];
