import { useLayoutEffect, useState } from 'react';
import { createHashRouter, RouterProvider } from 'react-router';
import { routes } from './routes';
import { startTheme } from './theme';

export function App() {
  useLayoutEffect(() => startTheme(), []);
  const [router] = useState(() => createHashRouter(routes));
  return <RouterProvider router={router} />;
}
