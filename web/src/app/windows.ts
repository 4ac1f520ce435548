// The windows the web interface opens itself, and the rule that brings an open one forward instead
// of opening a second. The `tracker` window is the shell's and is never created here.
import { createWebviewWindow, getAllWindows, type ShellWindow } from '../lib/shell';

export interface AppWindow {
  label: string;
  title: string;
  /** Relative to the page, so the window shows this page at that route. */
  url: string;
  width: number;
  height: number;
  minWidth: number;
  minHeight: number;
}

export const appWindows = {
  diary: {
    label: 'work-diary',
    title: 'سجل الساعات',
    url: '#/diary',
    width: 1320,
    height: 860,
    minWidth: 1100,
    minHeight: 760,
  },
  settings: {
    label: 'settings',
    title: 'الإعدادات',
    url: '#/settings',
    width: 1180,
    height: 860,
    minWidth: 980,
    minHeight: 760,
  },
  updates: {
    label: 'updates',
    title: 'حول والتحديثات',
    url: '#/about',
    width: 760,
    height: 640,
    minWidth: 640,
    minHeight: 560,
  },
} as const satisfies Record<string, AppWindow>;

export type AppWindowKey = keyof typeof appWindows;

/** Shows and focuses the window of that label when it is open, else requests it (without waiting). */
export async function openOrFocusWindow(key: AppWindowKey): Promise<ShellWindow> {
  const entry = appWindows[key];
  const found = (await getAllWindows()).find((window) => window.label === entry.label);
  if (found) {
    try {
      await found.show();
      await found.setFocus();
    } catch (error) {
      console.error('فشل إظهار النافذة:', error);
    }
    return found;
  }
  return createWebviewWindow({ ...entry, resizable: true, decorations: true, focus: true, center: true });
}

export const openDiaryWindow = () => openOrFocusWindow('diary');
export const openSettingsWindow = () => openOrFocusWindow('settings');
export const openUpdatesWindow = () => openOrFocusWindow('updates');
