// For files that run in Node's own environment: the program's origin as one jsdom page, made as soon as this
// module is imported, before any session store reads its record. Its local storage is the global one, and it
// is `window`, with the shell's bridge on it (read whenever a session key is asked for).
import { JSDOM } from 'jsdom';
import type { ShellBridge } from '../lib/shell';
import { testSessionKey } from './fake-shell';

export function bridgeFor(windowLabel: string): ShellBridge {
  return Object.freeze({
    windowLabel,
    invoke: (name: string) => Promise.reject(`Command ${name} not found`),
    channel: () => 0,
    sessionKey: () => testSessionKey,
  });
}

export const originPage = new JSDOM('', { url: 'http://127.0.0.1/' }).window as unknown as Window;
originPage.__VELKOR_SHELL__ = bridgeFor('tracker');
Object.defineProperty(globalThis, 'localStorage', { value: originPage.localStorage, configurable: true });
(globalThis as { window?: unknown }).window = originPage;
