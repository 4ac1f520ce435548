import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startLocalServer, type LocalServer } from './local-server';

// What the client hands fetch in a window reaches the service as a browser would send it.
describe('fetch in the jsdom environment', () => {
  let server: LocalServer;
  beforeAll(async () => {
    server = await startLocalServer();
  });
  afterAll(() => server.close());

  it('sends a form with a blob, and search parameters, with their contents', async () => {
    const form = new FormData();
    form.append('files[]', new Blob([Uint8Array.from([137, 80, 78, 71])], { type: 'image/png' }), 'shot.png');
    form.append('name', 'عقد');
    const sent = server.requests.length;
    await fetch(`${server.url}/form`, { method: 'POST', body: form });
    await fetch(`${server.url}/search`, { method: 'POST', body: new URLSearchParams({ a: '1 2' }) });
    const [multipart, search] = server.requests.slice(sent);
    const body = multipart!.body;
    expect(multipart!.headers['content-type']).toMatch(/^multipart\/form-data; boundary=/);
    expect(
      body.includes(Buffer.from('filename="shot.png"\r\nContent-Type: image/png\r\n\r\n\x89PNG\r\n', 'latin1')),
    ).toBe(true);
    expect(body.includes(Buffer.from('name="name"\r\n\r\nعقد\r\n'))).toBe(true);
    expect([search!.headers['content-type'], search!.body.toString()]).toEqual([
      'application/x-www-form-urlencoded;charset=UTF-8',
      'a=1+2',
    ]);
  });

  it('takes an AbortController signal, and aborting it ends the request', async () => {
    server.handle(() => undefined); // never answers
    const controller = new AbortController();
    const sent = server.requests.length;
    const request = fetch(`${server.url}/hangs`, { signal: controller.signal });
    // A fetch that refuses the signal fails here, with its own error.
    await Promise.race([server.received(sent + 1), request]);
    controller.abort();
    await expect(request).rejects.toMatchObject({ name: 'AbortError' });
  });
});
