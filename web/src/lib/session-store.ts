// The program's sign-in: tokens, expiry and user, persisted in local storage with the tokens sealed (see
// sealed-storage). Each window has its own instance over the one stored record, and follows that record as
// other windows change it (the `storage` event), so that all windows hold one session. Loading and writing
// are asynchronous: nothing may count the window as signed out before `hydrated` is true.
import { create } from 'zustand';
import { sealedStorage, shellSessionKey, type KeySource, type StoredRecord } from './sealed-storage';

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
  /**
   * Takes the stored record as it stands once this window's own writes have landed, as a change by
   * another window is taken, without writing anything; gives the session then held. Without a session
   * key nothing is shared and the window keeps its own.
   */
  follow(): Promise<Session>;
  getAccessToken(): string | null;
  getSession(): Session;
}

const signedOut: Session = { accessToken: null, refreshToken: null, expiresAt: null, user: null };
const FIELDS = ['accessToken', 'refreshToken', 'expiresAt', 'user'] as const;

type StoredState = Partial<Record<keyof Session | 'token', unknown>>;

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
 * The session a record holds, over the signed-out one field by field. A record of another numeric version
 * is migrated; one of this version, or of none, is taken as it stands.
 */
function sessionOf(record: StoredRecord | null): { session: Session; migrated: boolean } {
  if (!record) return { session: signedOut, migrated: false };
  if (typeof record.version === 'number' && record.version !== SESSION_STORAGE_VERSION) {
    return { session: migrateSession(record.state), migrated: true };
  }
  const session: Session = { ...signedOut };
  for (const field of FIELDS) {
    if (field in record.state) (session as unknown as Record<string, unknown>)[field] = record.state[field];
  }
  return { session, migrated: false };
}

const sameJson = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

/**
 * Makes a store and starts loading it from the local storage of `page`, as a window's page does when it
 * starts. `key` gives the key that seals the tokens; by default the one the shell hands the page.
 */
export function createSessionStore(
  key: KeySource = shellSessionKey,
  page: Window | undefined = typeof window === 'undefined' ? undefined : window,
) {
  const storage = sealedStorage(() => page?.localStorage ?? localStorage, key);
  // Counts this window's own changes: a record read before one of them is older than what the window holds.
  let changes = 0;

  const store = create<SessionState>()((set, get) => {
    const session = (): Session => {
      const state = get();
      return {
        accessToken: state.accessToken,
        refreshToken: state.refreshToken,
        expiresAt: state.expiresAt,
        user: state.user,
      };
    };
    const write = () => {
      // Only the four fields, in this order; undefined ones are left out of the JSON.
      const done = storage.write(SESSION_STORAGE_KEY, { state: { ...session() }, version: SESSION_STORAGE_VERSION });
      done.catch((failure: unknown) => console.error('session write failed', failure));
      return done;
    };
    const change = (fields: Partial<Session>) => {
      changes++;
      set(fields);
      return write();
    };
    return {
      ...signedOut,
      hydrated: false,
      setSession: (fields) => change(fields),
      clear: () => change(signedOut),
      follow: async () => {
        const seen = changes;
        const [record, kept] = await Promise.all([storage.read(SESSION_STORAGE_KEY), storage.keeps()]);
        if (kept && seen === changes) take(sessionOf(record).session);
        return session();
      },
      getAccessToken: () => get().accessToken,
      getSession: session,
    };
  });

  // Sets what differs, so that a screen showing the user is not drawn again for a renewal.
  function take(session: Session) {
    const held = store.getState();
    const changed: Partial<Session> = {};
    for (const field of FIELDS) {
      if (!sameJson(held[field], session[field])) (changed as Record<string, unknown>)[field] = session[field];
    }
    if (Object.keys(changed).length > 0) store.setState(changed);
  }

  void (async () => {
    const seen = changes;
    const { session, migrated } = sessionOf(await storage.read(SESSION_STORAGE_KEY));
    // A change made while the record was being read is newer than the record.
    if (seen !== changes) return store.setState({ hydrated: true });
    store.setState({ ...session, hydrated: true });
    // Written back at once in the current form, and tokens an older version left in clear text sealed.
    if (storage.takeClearTextFound() || migrated) void store.getState().setSession({});
  })();

  // Another window wrote the record, or the storage was emptied.
  page?.addEventListener?.('storage', (event) => {
    if (event.storageArea !== page.localStorage) return;
    if (event.key === SESSION_STORAGE_KEY || event.key === null) void store.getState().follow();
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
