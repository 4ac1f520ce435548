import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../test/fake-shell';
import * as native from './native';
import { notificationIcon, notifyCaptureReady, notifySessionStarted } from './notifications';
import { isDesktopShell, NO_SHELL_TEXT } from './shell';

const segment = { local_uuid: 'u1', session_id: 's1', contract_id: 7 } as native.EnqueueSegmentPayload;
const screenshot = { local_uuid: 'p1', file_path: '/x' } as native.EnqueueScreenshotPayload;

describe('command wrappers', () => {
  let shell: ReturnType<typeof installFakeShell> | undefined;
  afterEach(() => shell?.remove());

  it.each([
    [() => native.fetchActivitySnapshot(), 'activity_snapshot', { reset: false }],
    [() => native.fetchActivitySnapshot(true), 'activity_snapshot', { reset: true }],
    [() => native.captureScreenshot(true), 'capture_screenshot', { captureAll: true }],
    [() => native.deleteCapture('/c.bin'), 'delete_capture', { path: '/c.bin' }],
    [() => native.checkScreenPermission(), 'screen_permission', {}],
    [() => native.fetchQueueSnapshot(), 'queue_snapshot', {}],
    [() => native.enqueueSegment(segment), 'queue_enqueue_segment', { payload: segment }],
    [() => native.enqueueScreenshot(screenshot), 'queue_enqueue_screenshot', { payload: screenshot }],
    [() => native.markUploaded('segment', 'u1'), 'queue_mark_uploaded', { kind: 'segment', localUuid: 'u1' }],
    [
      () => native.markAttempt('screenshot', 'p1', true),
      'queue_mark_attempt',
      { kind: 'screenshot', localUuid: 'p1', dead: true },
    ],
    [() => native.cleanupQueue(), 'queue_cleanup', { retentionMinutes: 60 }],
    [() => native.cleanupQueue(1), 'queue_cleanup', { retentionMinutes: 1 }],
    [() => native.openExternalUrl('https://x.test/a'), 'open_external_url', { url: 'https://x.test/a' }],
  ])('%#: sends %s with its argument keys', async (call, name, args) => {
    shell = installFakeShell({ [name]: () => null });
    await call();
    expect(shell.calls).toEqual([{ name, args }]);
  });

  it('turns the capture file’s number array into bytes', async () => {
    shell = installFakeShell({ read_capture_file: () => [137, 80, 78, 71] });
    const bytes = await native.readCaptureFile('/c.bin');
    expect(bytes).toBeInstanceOf(Uint8Array);
    expect([...bytes]).toEqual([137, 80, 78, 71]);
  });

  it('passes a failed command’s text on as the rejection value itself', async () => {
    shell = installFakeShell({
      queue_snapshot: () => {
        throw 'db error: database is locked';
      },
    });
    await expect(native.fetchQueueSnapshot()).rejects.toBe('db error: database is locked');
  });

  it('outside the program rejects with a plain text and reports no shell', async () => {
    expect(isDesktopShell()).toBe(false);
    await expect(native.checkScreenPermission()).rejects.toBe(NO_SHELL_TEXT);
  });
});

describe('notifications', () => {
  let shell: ReturnType<typeof installFakeShell> | undefined;
  afterEach(() => shell?.remove());

  const permitted = (granted: boolean, requested: string, notify: () => unknown = () => null) =>
    installFakeShell({
      'plugin:notification|is_permission_granted': () => granted,
      'plugin:notification|request_permission': () => requested,
      'plugin:notification|notify': notify,
    });

  it('shows the capture notification with its time as HH:mm', async () => {
    shell = permitted(true, 'granted');
    await notifyCaptureReady('تصميم الموقع', new Date(2026, 11, 14, 9, 5));
    expect(shell.calls.at(-1)).toEqual({
      name: 'plugin:notification|notify',
      args: {
        options: {
          title: 'Velkor Tracker',
          body: 'عقد: تصميم الموقع • 09:05 • جاهزة للمراجعة',
          icon: notificationIcon,
        },
      },
    });
  });

  it('asks for permission when not yet permitted and sends after a grant', async () => {
    shell = permitted(false, 'granted');
    await notifySessionStarted('عقد');
    expect(shell.calls.map((call) => call.name)).toEqual([
      'plugin:notification|is_permission_granted',
      'plugin:notification|request_permission',
      'plugin:notification|notify',
    ]);
    expect(shell.calls[2]?.args).toMatchObject({ options: { body: 'بدأت تتبع عقد: عقد' } });
  });

  it('stays silent when the permission is denied', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    shell = permitted(false, 'denied');
    await notifySessionStarted('X');
    expect(shell.calls.map((call) => call.name)).not.toContain('plugin:notification|notify');
    expect(log).not.toHaveBeenCalled();
  });

  it('never fails towards the caller: failures go to the console', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    shell = permitted(true, 'granted', () => {
      throw 'notification service gone';
    });
    await expect(notifyCaptureReady('X', Date.now())).resolves.toBeUndefined();
    await expect(notifySessionStarted('X')).resolves.toBeUndefined();
    shell.remove();
    await expect(notifySessionStarted('X')).resolves.toBeUndefined();

    expect(log.mock.calls).toEqual([
      ['capture notification failed', 'notification service gone'],
      ['notification failed', 'notification service gone'],
      ['notification permission failed', NO_SHELL_TEXT],
    ]);
  });
});
