// The window's sign-in: tokens, expiry and user, persisted in local storage with the tokens sealed (see
// sealed-storage). Each window has its own instance; a change is written at once but never pushed into other
// windows' stores. Loading and writing are asynchronous: nothing may count the window as signed out before
// `hydrated` is true.
import { create } from 'zustand';
import { persist } from 'zustand/middleware';
import { sealedStorage, shellSessionKey, type KeySource } from './sealed-storage';

export const SESSION_STORAGE_KEY = 'velkor-tracker-auth';
export const SESSION_STORAGE_VERSION = 2;

export interface SessionUser {
  name?: string;
  [field: string]: unknown;
}

export interface Session {
  accessToken: string | null;
  refreshToken: string | null;
  /** ISO-8601 UTC time with milliseconds at which the access token expires. */
  expiresAt: string | null;
  user: SessionUser | null;
}

export interface SessionState extends Session {
  /** False until the stored record has been read (or found missing or unreadable). */
  hydrated: boolean;
  /**
   * Sets the fields the object carries at once; the promise settles when the record is written and
   * rejects when the write fails (also written to the console, so a caller may leave it).
   */
  setSession(session: Partial<Session>): Promise<void>;
  /** Back to four nulls; the stored record stays, holding them. Settles as `setSession` does. */
  clear(): Promise<void>;
  getAccessToken(): string | null;
  getSession(): Session;
}

const signedOut: Session = { accessToken: null, refreshToken: null, expiresAt: null, user: null };

type StoredState = Partial<Record<keyof Session | 'token', unknown>>;

function pickSession(stored: StoredState): Partial<Session> {
  const picked: Partial<Session> = {};
  for (const key of ['accessToken', 'refreshToken', 'expiresAt', 'user'] as const) {
    if (key in stored) (picked as Record<string, unknown>)[key] = stored[key];
  }
  return picked;
}

/** Older records named the access token `token`; every other extra key is dropped. */
export function migrateSession(oldState: unknown): Session {
  const old = (oldState ?? {}) as StoredState;
  return {
    accessToken: (old.accessToken ?? old.token ?? null) as string | null,
    refreshToken: (old.refreshToken ?? null) as string | null,
    expiresAt: (old.expiresAt ?? null) as string | null,
    user: (old.user ?? null) as SessionUser | null,
  };
}

/**
 * Makes a store and starts loading it from local storage, as a window's page does when it starts. `key`
 * gives the key that seals the tokens; by default the one the shell hands the page.
 */
export function createSessionStore(key: KeySource = shellSessionKey) {
  const storage = sealedStorage<Session>(() => localStorage, key);
  // A change made while the record is still being read is newer than the record.
  let changed = false;
  const written = (write: unknown) => {
    changed = true;
    const done = Promise.resolve(write).then(() => undefined);
    done.catch((failure: unknown) => console.error('session write failed', failure));
    return done;
  };
  const store = create<SessionState>()(
    persist(
      (set, get) => ({
        ...signedOut,
        hydrated: false,
        setSession: (session) => written(set(session)),
        clear: () => written(set(signedOut)),
        getAccessToken: () => get().accessToken,
        getSession: () => {
          const { accessToken, refreshToken, expiresAt, user } = get();
          return { accessToken, refreshToken, expiresAt, user };
        },
      }),
      {
        name: SESSION_STORAGE_KEY,
        version: SESSION_STORAGE_VERSION,
        storage,
        // Only the four fields, in this order; undefined ones are left out of the JSON.
        partialize: ({ accessToken, refreshToken, expiresAt, user }) => ({
          accessToken,
          refreshToken,
          expiresAt,
          user,
        }),
        migrate: (persisted) => migrateSession(persisted),
        merge: (persisted, current) => ({
          ...current,
          ...(!changed && persisted && typeof persisted === 'object' ? pickSession(persisted as StoredState) : {}),
          hydrated: true,
        }),
      },
    ),
  );
  // Tokens that an older version left in clear text are sealed as soon as they have been read.
  store.persist.onFinishHydration(() => {
    if (storage.takeClearTextFound()) void store.getState().setSession({});
  });
  return store;
}

export type SessionStore = ReturnType<typeof createSessionStore>;

/** This window's session. Use it as a hook with a selector, or through `getState()`. */
export const sessionStore: SessionStore = createSessionStore();

/** Signed in while either token is a non-empty text; the expiry plays no part. */
export function isSignedIn(session: Pick<Session, 'accessToken' | 'refreshToken'>): boolean {
  const filled = (token: unknown) => typeof token === 'string' && token.length > 0;
  return filled(session.accessToken) || filled(session.refreshToken);
}
