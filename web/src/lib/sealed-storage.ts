// The session record's storage in local storage, with its tokens sealed at rest: each token is kept as
// AES-GCM ciphertext under the session key, which only the user's credential store releases and which the
// shell hands this page as a key that cannot be exported. Everything else of the record stays as it was.
import { NO_SHELL_TEXT } from './shell';

/** The two fields sealed at rest; the others (expiry, user) are kept as they are. */
export const SEALED_FIELDS = ['accessToken', 'refreshToken'] as const;

/** How a sealed token is written: Base64 of the 12-byte nonce followed by the ciphertext and its tag. */
export interface SealedText {
  sealed: string;
}

/** Gives the key or rejects with the reason there is none. */
export type KeySource = () => Promise<CryptoKey>;

/** The key the shell gives each page of the program; outside the program there is none. */
export const shellSessionKey: KeySource = () => {
  const shell = typeof window === 'undefined' ? undefined : window.__VELKOR_SHELL__;
  return shell ? shell.sessionKey() : Promise.reject(NO_SHELL_TEXT);
};

const NONCE_BYTES = 12;

// The field's name is the associated data: a token sealed for one field does not open in the other.
const fieldData = (field: string) => new TextEncoder().encode(field);

function toBase64(bytes: Uint8Array): string {
  let text = '';
  for (const byte of bytes) text += String.fromCharCode(byte);
  return btoa(text);
}

function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  return Uint8Array.from(atob(text), (char) => char.charCodeAt(0));
}

export async function sealText(key: CryptoKey, field: string, text: string): Promise<SealedText> {
  const nonce = crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
  const sealed = await crypto.subtle.encrypt(
    { name: 'AES-GCM', iv: nonce, additionalData: fieldData(field) },
    key,
    new TextEncoder().encode(text),
  );
  const bytes = new Uint8Array(NONCE_BYTES + sealed.byteLength);
  bytes.set(nonce);
  bytes.set(new Uint8Array(sealed), NONCE_BYTES);
  return { sealed: toBase64(bytes) };
}

/** Rejects unless the text was sealed for this field under this very key and left untouched. */
export async function openText(key: CryptoKey, field: string, value: SealedText): Promise<string> {
  const bytes = fromBase64(value.sealed);
  const opened = await crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: bytes.subarray(0, NONCE_BYTES), additionalData: fieldData(field) },
    key,
    bytes.subarray(NONCE_BYTES),
  );
  return new TextDecoder('utf-8', { fatal: true }).decode(opened);
}

function isSealed(value: unknown): value is SealedText {
  return typeof value === 'object' && value !== null && typeof (value as SealedText).sealed === 'string';
}

/** The stored record: the session's fields under `state`, and the record's version. */
export interface StoredRecord {
  state: Record<string, unknown>;
  version: unknown;
}

export interface SealedStorage {
  /**
   * The record under `name` with its tokens opened, once every write asked for before has landed; null when
   * nothing is stored or the record cannot be read.
   */
  read(name: string): Promise<StoredRecord | null>;
  /** Writes the record, its tokens sealed, after every read and write asked for before. */
  write(name: string, record: StoredRecord): Promise<void>;
  /** False without a session key: no token is stored then, and a window's session is its own. */
  keeps(): Promise<boolean>;
  /** True once after a read that found tokens in clear text (written by an older version). */
  takeClearTextFound(): boolean;
}

/**
 * A record whose tokens do not open (no key in this session, another user's or computer's key, a changed
 * byte) reads as nothing stored, so the window is signed out and the record stays as it is. Reads and
 * writes run one after another in the order they were asked for. Without a key a record that holds a token
 * is written as the signed-out one: the session then lives in this window only.
 */
export function sealedStorage(storage: () => Storage, key: KeySource): SealedStorage {
  let queue: Promise<unknown> = Promise.resolve();
  let clearTextFound = false;
  let sessionKey: Promise<CryptoKey | null> | undefined;
  // The shell hands a page one key for its life: asked for once.
  const keyOrNull = () =>
    (sessionKey ??= key().catch((reason: unknown) => {
      console.warn('session key unavailable, the session is not kept:', reason);
      return null;
    }));
  const inTurn = <T>(task: () => Promise<T>): Promise<T> => {
    const run = queue.then(task);
    queue = run.catch(() => undefined);
    return run;
  };

  async function load(name: string): Promise<StoredRecord | null> {
    const text = storage().getItem(name);
    if (text === null) return null;
    let record: StoredRecord | null;
    try {
      record = JSON.parse(text) as StoredRecord | null;
    } catch {
      return null; // quietly signed out; the value stays until the next write replaces it
    }
    if (!record || typeof record !== 'object') return null;
    const state = record.state;
    if (!state || typeof state !== 'object') return { state: {}, version: record.version };
    const opened: Record<string, unknown> = { ...state };
    for (const field of SEALED_FIELDS) {
      const value = opened[field];
      if (typeof value === 'string') clearTextFound = true;
      if (!isSealed(value)) continue;
      const openWith = await keyOrNull();
      if (!openWith) return null;
      opened[field] = await openText(openWith, field, value);
    }
    return { state: opened, version: record.version };
  }

  async function store(name: string, record: StoredRecord): Promise<void> {
    const state: Record<string, unknown> = { ...record.state };
    const holdsToken = SEALED_FIELDS.some((field) => typeof state[field] === 'string');
    const sealWith = holdsToken ? await keyOrNull() : null;
    for (const field of Object.keys(state)) {
      const text = state[field];
      if (sealWith && SEALED_FIELDS.includes(field as (typeof SEALED_FIELDS)[number]) && typeof text === 'string') {
        state[field] = await sealText(sealWith, field, text);
      } else if (holdsToken && !sealWith) {
        state[field] = null;
      }
    }
    storage().setItem(name, JSON.stringify({ state, version: record.version }));
  }

  return {
    read: (name) =>
      inTurn(() =>
        load(name).catch((failure: unknown) => {
          console.warn('stored session unreadable:', failure);
          return null;
        }),
      ),
    write: (name, record) => inTurn(() => store(name, record)),
    keeps: async () => (await keyOrNull()) !== null,
    takeClearTextFound: () => {
      const found = clearTextFound;
      clearTextFound = false;
      return found;
    },
  };
}
