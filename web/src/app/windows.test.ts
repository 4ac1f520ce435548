import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../test/fake-shell';
import { openSettingsWindow, openDiaryWindow, openUpdatesWindow } from './windows';

describe('openOrFocusWindow', () => {
  let shell: ReturnType<typeof installFakeShell> | undefined;
  afterEach(() => shell?.remove());

  const withWindows = (labels: string[], answers: Parameters<typeof installFakeShell>[0] = {}) =>
    installFakeShell({
      'plugin:window|get_all_windows': () => labels,
      'plugin:window|show': () => null,
      'plugin:window|set_focus': () => null,
      'plugin:webview|create_webview_window': () => null,
      ...answers,
    });

  it('brings an open window of the label forward instead of opening another', async () => {
    shell = withWindows(['tracker', 'settings']);
    const window = await openSettingsWindow();
    expect(window.label).toBe('settings');
    expect(shell.calls.slice(1)).toEqual([
      { name: 'plugin:window|show', args: { label: 'settings' } },
      { name: 'plugin:window|set_focus', args: { label: 'settings' } },
    ]);
  });

  it('requests a new window with its table entry when none has the label', async () => {
    // The tray's `about` window is another label: the updates window opens beside it.
    shell = withWindows(['tracker', 'about']);
    const window = await openUpdatesWindow();
    expect(window.label).toBe('updates');
    expect(shell.calls.at(-1)).toEqual({
      name: 'plugin:webview|create_webview_window',
      args: {
        options: {
          label: 'updates',
          title: 'حول والتحديثات',
          url: '#/about',
          width: 760,
          height: 640,
          minWidth: 640,
          minHeight: 560,
          resizable: true,
          decorations: true,
          focus: true,
          center: true,
        },
      },
    });
  });

  it('logs a failed show, skips the focus and still hands back the window', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    shell = withWindows(['work-diary'], {
      'plugin:window|show': () => {
        throw 'window not found';
      },
    });
    const window = await openDiaryWindow();
    expect(window.label).toBe('work-diary');
    expect(shell.calls.map((call) => call.name)).not.toContain('plugin:window|set_focus');
    expect(log).toHaveBeenCalledWith('فشل إظهار النافذة:', 'window not found');
  });

  it('fails when the window list cannot be read, and ignores a refused creation', async () => {
    shell = installFakeShell({});
    await expect(openDiaryWindow()).rejects.toBe('Command plugin:window|get_all_windows not found');
    shell.remove();

    shell = withWindows([], {
      'plugin:webview|create_webview_window': () => {
        throw 'a window with label `work-diary` already exists';
      },
    });
    const window = await openDiaryWindow();
    await expect(window.label).toBe('work-diary');
  });
});
