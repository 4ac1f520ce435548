// jsdom with Node's own fetch classes. jsdom's globals replace Node's AbortController, AbortSignal,
// Blob, File, FormData and URLSearchParams, while fetch, Request and Response stay Node's (undici): an
// undici that checks what it is handed (undici 7: Node 24's, and Debian 13's Node 20) refuses jsdom's
// signal and form and does not read its search parameters as such. In a browser they are one family;
// here they are Node's.
import { builtinEnvironments, type Environment } from 'vitest/environments';

const nodeFetchClasses = [
  'AbortController',
  'AbortSignal',
  'Blob',
  'File',
  'FormData',
  'Headers',
  'Request',
  'Response',
  'URLSearchParams',
  'fetch',
] as const;

export default {
  name: 'jsdom',
  transformMode: 'web',
  async setup(global: Record<string, unknown>, options) {
    const kept = nodeFetchClasses.map((name) => [name, global[name]] as const);
    const jsdom = await builtinEnvironments.jsdom.setup(global, options);
    for (const [name, value] of kept) if (value !== undefined) global[name] = value;
    return jsdom;
  },
} satisfies Environment;
