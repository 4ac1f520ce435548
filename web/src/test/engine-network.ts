// The engine's network state as a window sees it: its online flag and the online event that follows
// when the network comes back.

/** Takes the network away as the engine reports it, from now on; `comeBack` gives it back. */
export function engineOffline() {
  Object.defineProperty(navigator, 'onLine', { configurable: true, get: () => false });
  return {
    comeBack() {
      resetEngineNetwork();
      window.dispatchEvent(new Event('online'));
    },
  };
}

/** jsdom's own flag, always true, shows through again; for the end of a test that may have failed. */
export function resetEngineNetwork(): void {
  delete (navigator as { onLine?: boolean }).onLine;
}
