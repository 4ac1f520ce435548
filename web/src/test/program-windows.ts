// Windows of the program as its session sees them, for files that run in Node's own environment. Each is a
// page of its own (a same-origin frame of the origin's page, so all share one local storage and each hears the
// others' writes as `storage` events, never its own) running its own copy of the client modules, with the
// shell's bridge and the session key of the test run. The pages share the Web Locks of their origin, as
// Chromium's pages do; jsdom has none, so a small real one stands in.
// First: the origin's page is there before any session store is made.
import { bridgeFor, originPage } from './origin-page';
import { vi } from 'vitest';
import type * as ApiClient from '../lib/api-client';
import type { logout as Logout } from '../lib/api/logout';
import type { SessionStore } from '../lib/session-store';
import { whenHydrated } from './stored-session';

/**
 * Exclusive locks by name, each granted once the one before it has been let go, in the order asked: the
 * part of Web Locks the program uses.
 */
export function installWebLocks(): () => void {
  const tails = new Map<string, Promise<unknown>>();
  const locks = {
    request(name: string, callback: (lock: { name: string; mode: 'exclusive' }) => unknown) {
      const held = (tails.get(name) ?? Promise.resolve()).then(() => callback({ name, mode: 'exclusive' }));
      tails.set(
        name,
        held.catch(() => undefined),
      );
      return held;
    },
  };
  Object.defineProperty(globalThis, 'navigator', { value: { locks }, configurable: true });
  return () => {
    delete (globalThis as { navigator?: unknown }).navigator;
  };
}

export interface ProgramWindow {
  label: string;
  client: typeof ApiClient;
  sessionStore: SessionStore;
  logout: typeof Logout;
  close(): void;
}

/**
 * Opens a window of the program built against `webBase` and waits until its store has read the record,
 * as a window's page does when it starts.
 */
export async function openProgramWindow(webBase: string, label: string): Promise<ProgramWindow> {
  const main = originPage;
  const frame = main.document.createElement('iframe');
  main.document.body.append(frame);
  const page = frame.contentWindow!;
  page.__VELKOR_SHELL__ = bridgeFor(label);

  vi.stubEnv('VITE_WEB_BASE', webBase);
  vi.resetModules();
  // While its modules load, the page is `window`: the session store takes it as its own.
  (globalThis as { window?: unknown }).window = page;
  let modules;
  try {
    modules = await Promise.all([
      import('../lib/api-client'),
      import('../lib/session-store'),
      import('../lib/api/logout'),
    ]);
  } finally {
    (globalThis as { window?: unknown }).window = main;
  }
  const [client, { sessionStore }, { logout }] = modules;
  await whenHydrated(sessionStore);
  return { label, client, sessionStore, logout, close: () => frame.remove() };
}
