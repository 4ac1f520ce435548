import { QueryClient } from '@tanstack/react-query';

/** Wait before retry n (0, 1, 2): 1 s, 2 s, 4 s, never more than 30 s. */
export function retryDelay(attemptIndex: number): number {
  return Math.min(1000 * 2 ** attemptIndex, 30_000);
}

/**
 * One cache per window. The library's defaults, written out because the screens rely on them: three
 * retries, results stale at once, unused results dropped after 5 minutes, no mutation retries, queries
 * paused while offline.
 */
export function makeQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        retry: 3,
        retryDelay,
        staleTime: 0,
        gcTime: 5 * 60 * 1000,
        networkMode: 'online',
        refetchOnMount: true,
        refetchOnWindowFocus: true,
        refetchOnReconnect: true,
      },
      mutations: { retry: 0, networkMode: 'online' },
    },
  });
}
