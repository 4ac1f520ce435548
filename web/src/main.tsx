// The date formatter's locale is set before anything renders.
import './lib/dates';
import './index.css';
import { QueryClientProvider } from '@tanstack/react-query';
import { createRoot } from 'react-dom/client';
import { App } from './app/app';
import { makeQueryClient } from './app/query-client';

const rootElement = document.getElementById('root');
if (!rootElement) throw new Error('Root element missing');

const queryClient = makeQueryClient();
createRoot(rootElement).render(
  <QueryClientProvider client={queryClient}>
    <App />
  </QueryClientProvider>,
);
