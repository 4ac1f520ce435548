import { afterEach, describe, expect, it } from 'vitest';
import { installFakeShell } from '../test/fake-shell';
import { check, type DownloadEvent, getCurrentWindow, relaunch } from './shell';

describe('updater and process operations', () => {
  let shell: ReturnType<typeof installFakeShell> | undefined;
  afterEach(() => shell?.remove());

  it('finds no update as null', async () => {
    shell = installFakeShell({ 'plugin:updater|check': () => null });
    await expect(check()).resolves.toBeNull();
  });

  it('installs through a channel that delivers the progress events in order, then restarts', async () => {
    shell = installFakeShell({
      'plugin:updater|check': () => ({ rid: 4, version: '1.2.0', currentVersion: '1.1.0', date: null, body: 'notes' }),
      'plugin:updater|download_and_install': ({ onEvent }) => {
        const send = shell?.channels[onEvent as number];
        send?.({ event: 'Started', data: { contentLength: 1000 } });
        send?.({ event: 'Progress', data: { chunkLength: 300 } });
        send?.({ event: 'Finished' });
        return null;
      },
      'plugin:process|restart': () => null,
    });

    const update = await check();
    expect(update?.version).toBe('1.2.0');
    const events: DownloadEvent[] = [];
    await update?.downloadAndInstall((event) => events.push(event));
    await relaunch();

    expect(events.map((event) => event.event)).toEqual(['Started', 'Progress', 'Finished']);
    expect(shell.calls.slice(1)).toEqual([
      { name: 'plugin:updater|download_and_install', args: { rid: 4, onEvent: 0 } },
      { name: 'plugin:process|restart', args: {} },
    ]);
  });

  it('addresses the calling window by its label', async () => {
    shell = installFakeShell({ 'plugin:window|inner_size': () => ({ width: 760, height: 640 }) }, 'updates');
    await expect(getCurrentWindow().innerSize()).resolves.toEqual({ width: 760, height: 640 });
    expect(shell.calls).toEqual([{ name: 'plugin:window|inner_size', args: { label: 'updates' } }]);
  });
});
