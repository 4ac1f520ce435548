// The framework operations of the desktop shell (windows, webviews, notifications, process, updater),
// reached through the bridge global that the shell injects into pages of its internal origin.

/** The bridge the shell puts on `window` at document creation. */
export interface ShellBridge {
  /** Resolves with the JSON result; rejects with the error text as a plain string. */
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Registers a stream for the events of a long operation; the id is passed to that operation. */
  channel(callback: (message: unknown) => void): number;
  /** The label of the calling window. */
  readonly windowLabel: string;
  /**
   * The key that seals the session's tokens at rest: AES-GCM, not extractable. Rejects with the
   * credential store's text when the store gave none at start.
   */
  sessionKey(): Promise<CryptoKey>;
}

declare global {
  interface Window {
    __VELKOR_SHELL__?: ShellBridge;
  }
}

/** Given to callers when the page runs outside the program's windows (a plain browser, tests). */
export const NO_SHELL_TEXT = 'desktop shell unavailable';

function bridge(): ShellBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__VELKOR_SHELL__;
}

/** True exactly when the page runs in one of the program's windows. */
export function isDesktopShell(): boolean {
  return bridge() !== undefined;
}

/**
 * Calls a named command or a framework operation (`plugin:<module>|<operation>`). Outside the shell it
 * rejects with a plain text, the same way a failed command does.
 */
export function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = bridge();
  if (!shell) return Promise.reject(NO_SHELL_TEXT);
  return shell.invoke(name, args) as Promise<T>;
}

/** The label of this window, or null outside the shell. */
export function currentWindowLabel(): string | null {
  return bridge()?.windowLabel ?? null;
}

// --- windows -------------------------------------------------------------------------------------

export interface LogicalSize {
  width: number;
  height: number;
}

/** A window of the program, addressed by its label. */
export interface ShellWindow {
  readonly label: string;
  show(): Promise<void>;
  setFocus(): Promise<void>;
  center(): Promise<void>;
  close(): Promise<void>;
  setResizable(value: boolean): Promise<void>;
  title(): Promise<string>;
  innerSize(): Promise<LogicalSize>;
  isVisible(): Promise<boolean>;
  isFocused(): Promise<boolean>;
  isResizable(): Promise<boolean>;
}

export function windowHandle(label: string): ShellWindow {
  const call = <T>(operation: string, extra: Record<string, unknown> = {}) =>
    invoke<T>(`plugin:window|${operation}`, { label, ...extra });
  return {
    label,
    show: () => call<null>('show').then(() => undefined),
    setFocus: () => call<null>('set_focus').then(() => undefined),
    center: () => call<null>('center').then(() => undefined),
    close: () => call<null>('close').then(() => undefined),
    setResizable: (value) => call<null>('set_resizable', { value }).then(() => undefined),
    title: () => call<string>('title'),
    innerSize: () => call<LogicalSize>('inner_size'),
    isVisible: () => call<boolean>('is_visible'),
    isFocused: () => call<boolean>('is_focused'),
    isResizable: () => call<boolean>('is_resizable'),
  };
}

/** Every open window of the program, in the order the shell lists them. */
export async function getAllWindows(): Promise<ShellWindow[]> {
  const labels = await invoke<string[]>('plugin:window|get_all_windows');
  return labels.map(windowHandle);
}

/** The window this page runs in. */
export function getCurrentWindow(): ShellWindow {
  return windowHandle(currentWindowLabel() ?? '');
}

// --- webview windows -----------------------------------------------------------------------------

export interface WebviewWindowOptions {
  label: string;
  title: string;
  /** Relative to the page ("#/diary") or an absolute path on the internal origin. */
  url: string;
  width: number;
  height: number;
  minWidth: number;
  minHeight: number;
  resizable: boolean;
  decorations: boolean;
  focus: boolean;
  center: boolean;
}

export interface CreatedWindow extends ShellWindow {
  /** Settles when the shell has answered the creation request. */
  readonly created: Promise<void>;
}

/**
 * Requests a new window and returns its handle at once. The shell refuses a label in use; nothing
 * has to watch for that, so the refusal is kept off the unhandled-rejection path.
 */
export function createWebviewWindow(options: WebviewWindowOptions): CreatedWindow {
  const created = invoke<null>('plugin:webview|create_webview_window', { options: { ...options } }).then(
    () => undefined,
  );
  created.catch(() => undefined);
  return { ...windowHandle(options.label), created };
}

// --- notifications -------------------------------------------------------------------------------

export type PermissionWord = 'granted' | 'denied' | 'default';

export interface NotificationOptions {
  title: string;
  body: string;
  icon?: string;
}

/**
 * Whether notifications are permitted. While the engine's own permission word is "default" the
 * native side decides; otherwise the word itself does.
 */
export async function isPermissionGranted(): Promise<boolean> {
  const word = typeof Notification === 'undefined' ? 'default' : Notification.permission;
  if (word !== 'default') return word === 'granted';
  return invoke<boolean>('plugin:notification|is_permission_granted');
}

export function requestPermission(): Promise<PermissionWord> {
  return invoke<PermissionWord>('plugin:notification|request_permission');
}

export async function sendNotification(options: NotificationOptions): Promise<void> {
  await invoke<null>('plugin:notification|notify', { options: { ...options } });
}

// --- process -------------------------------------------------------------------------------------

export async function exit(code = 0): Promise<void> {
  await invoke<null>('plugin:process|exit', { code });
}

/** Starts the program anew; this one exits. */
export async function relaunch(): Promise<void> {
  await invoke<null>('plugin:process|restart');
}

// --- updater -------------------------------------------------------------------------------------

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

interface UpdateRecord {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

/** An available update, as the updater's check found it. */
export interface Update extends UpdateRecord {
  download(onEvent?: (event: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void>;
  /** Lets go of the update: the shell drops its handle and any package downloaded for it. */
  close(): Promise<void>;
}

function openChannel(onEvent?: (event: DownloadEvent) => void): number {
  const shell = bridge();
  if (!shell) throw NO_SHELL_TEXT;
  return shell.channel((message) => onEvent?.(message as DownloadEvent));
}

function toUpdate(record: UpdateRecord): Update {
  return {
    ...record,
    download: async (onEvent) => {
      await invoke<null>('plugin:updater|download', { rid: record.rid, onEvent: openChannel(onEvent) });
    },
    install: async () => {
      await invoke<null>('plugin:updater|install', { rid: record.rid });
    },
    downloadAndInstall: async (onEvent) => {
      await invoke<null>('plugin:updater|download_and_install', { rid: record.rid, onEvent: openChannel(onEvent) });
    },
    close: async () => {
      await invoke<null>('plugin:resources|close', { rid: record.rid });
    },
  };
}

/** Asks the updater for a newer version: null when there is none. */
export async function check(): Promise<Update | null> {
  const record = await invoke<UpdateRecord | null>('plugin:updater|check');
  return record ? toUpdate(record) : null;
}
