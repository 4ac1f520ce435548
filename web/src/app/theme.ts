// The light or dark theme, marked on the root element and followed across windows through storage events.

export const THEME_STORAGE_KEY = 'velkor-theme';
export type Theme = 'light' | 'dark';

/** Marks the root element; "dark" is dark, any other value is light. Stores nothing. */
export function applyRootTheme(theme: string | null | undefined): void {
  const root = document.documentElement;
  const dark = theme === 'dark';
  root.dataset.theme = dark ? 'dark' : 'light';
  root.classList.toggle('dark', dark);
}

/** The stored theme as shown: only the exact word "dark" is dark. */
export function readStoredTheme(): Theme {
  return localStorage.getItem(THEME_STORAGE_KEY) === 'dark' ? 'dark' : 'light';
}

/**
 * The page's start-up of language, direction and theme. Other windows' changes of the stored theme
 * arrive as storage events (never in the window that wrote it). Returns the function that stops following.
 */
export function startTheme(): () => void {
  document.documentElement.lang = 'ar';
  document.documentElement.dir = 'rtl';
  document.body.dir = 'rtl';
  applyRootTheme(localStorage.getItem(THEME_STORAGE_KEY) || 'light');

  const onStorage = (event: StorageEvent) => {
    if (event.key !== THEME_STORAGE_KEY) return;
    if (event.newValue === 'light' || event.newValue === 'dark') applyRootTheme(event.newValue);
  };
  window.addEventListener('storage', onStorage);
  return () => window.removeEventListener('storage', onStorage);
}
