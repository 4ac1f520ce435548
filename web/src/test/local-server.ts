// A real HTTP server on 127.0.0.1 (a free port) standing in for the service in client tests.
import { createServer, type IncomingHttpHeaders, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { vi } from 'vitest';

export interface RecordedRequest {
  method: string;
  /** Path and query. */
  url: string;
  headers: IncomingHttpHeaders;
  body: Buffer;
}

export type Handler = (request: RecordedRequest, response: ServerResponse) => void;

export interface LocalServer {
  /** "http://127.0.0.1:<port>", the web base to build against. */
  readonly url: string;
  readonly requests: RecordedRequest[];
  /** Replaces the answering function. */
  handle(handler: Handler): void;
  /** Resolves when `count` requests have arrived in all. */
  received(count: number): Promise<void>;
  /** Stops listening and cuts every connection: requests are refused from then on. */
  close(): Promise<void>;
  /** Listens again on the same port after `close`. */
  resume(): Promise<void>;
}

export function sendJson(response: ServerResponse, status: number, body: unknown, statusText?: string): void {
  response.writeHead(status, statusText, { 'Content-Type': 'application/json' });
  response.end(JSON.stringify(body));
}

export async function startLocalServer(handler: Handler = (_request, response) => sendJson(response, 200, {})) {
  let current = handler;
  const requests: RecordedRequest[] = [];
  const waiters: { count: number; resolve: () => void }[] = [];
  const server = createServer((incoming, response) => {
    const chunks: Buffer[] = [];
    incoming.on('data', (chunk: Buffer) => chunks.push(chunk));
    incoming.on('end', () => {
      const request = {
        method: incoming.method ?? '',
        url: incoming.url ?? '',
        headers: incoming.headers,
        body: Buffer.concat(chunks),
      };
      requests.push(request);
      for (const waiter of waiters.filter((entry) => entry.count <= requests.length)) waiter.resolve();
      current(request, response);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  const local: LocalServer = {
    url: `http://127.0.0.1:${port}`,
    requests,
    handle: (next) => {
      current = next;
    },
    received: (count) =>
      count <= requests.length ? Promise.resolve() : new Promise((resolve) => waiters.push({ count, resolve })),
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
    resume: () => new Promise<void>((resolve) => server.listen(port, '127.0.0.1', resolve)),
  };
  return local;
}

/** Imports the client modules afresh, built against `webBase`, as a newly loaded window would. */
export async function loadClient(webBase: string) {
  vi.stubEnv('VITE_WEB_BASE', webBase);
  vi.resetModules();
  const client = await import('../lib/api-client');
  const { sessionStore } = await import('../lib/session-store');
  return { client, sessionStore };
}

/**
 * For files that run in Node's own environment (whose fetch, FormData and Blob work together, unlike
 * jsdom's Blob): a real jsdom local storage on the global object.
 */
export async function installJsdomStorage(): Promise<void> {
  if (typeof globalThis.localStorage !== 'undefined') return;
  const { JSDOM } = await import('jsdom');
  const { window } = new JSDOM('', { url: 'http://127.0.0.1/' });
  Object.defineProperty(globalThis, 'localStorage', { value: window.localStorage, configurable: true });
}
