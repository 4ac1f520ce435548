// The browser engine's own view of the network: its online flag and its online and offline events.

/** The engine's online flag at this moment; true when it gives none. */
export function engineOnline(): boolean {
  return typeof navigator === 'undefined' || typeof navigator.onLine !== 'boolean' ? true : navigator.onLine;
}

/** Calls `onChange` on every online (true) and offline (false) event of the window; returns the stop. */
export function followNetwork(onChange: (online: boolean) => void): () => void {
  const goOnline = () => onChange(true);
  const goOffline = () => onChange(false);
  window.addEventListener('online', goOnline);
  window.addEventListener('offline', goOffline);
  return () => {
    window.removeEventListener('online', goOnline);
    window.removeEventListener('offline', goOffline);
  };
}
