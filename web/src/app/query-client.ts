import { focusManager, onlineManager, QueryClient } from '@tanstack/react-query';
import { engineOnline, followNetwork } from '../lib/network';

/** Wait before retry n (0, 1, 2): 1 s, 2 s, 4 s, never more than 30 s. */
export function retryDelay(attemptIndex: number): number {
  return Math.min(1000 * 2 ** attemptIndex, 30_000);
}

/**
 * The library takes the network as up until it hears an offline event, so a page that starts offline
 * would send its queries at once and, the network being "up" all along, never fetch again when it
 * comes back. It reads the engine's flag whenever it starts listening, the page's start included.
 */
function followEngineNetwork(): void {
  onlineManager.setEventListener((setOnline) => {
    const stop = followNetwork(setOnline);
    setOnline(engineOnline());
    return stop;
  });
}

/**
 * Stale queries are fetched again when the window becomes visible and when it gains focus: the shell
 * focuses a window that was never hidden (a click, the tray, another window's open-or-focus).
 */
function followWindowFocus(): void {
  focusManager.setEventListener((handleFocus) => {
    const onChange = () => handleFocus();
    window.addEventListener('visibilitychange', onChange);
    window.addEventListener('focus', onChange);
    return () => {
      window.removeEventListener('visibilitychange', onChange);
      window.removeEventListener('focus', onChange);
    };
  });
}

/**
 * One cache per window. The library's defaults, written out because the screens rely on them: three
 * retries, results stale at once, unused results dropped after 5 minutes, no mutation retries, queries
 * paused while offline.
 */
export function makeQueryClient(): QueryClient {
  followEngineNetwork();
  followWindowFocus();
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
