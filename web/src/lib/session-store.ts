// The window's sign-in: tokens, expiry and user, persisted in local storage. Each window has its own
// instance; a change is written at once but never pushed into other windows' stores.
import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';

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
  /** Sets the fields the object carries. A write failure is raised; memory has changed by then. */
  setSession(session: Partial<Session>): void;
  /** Back to four nulls; the stored record stays, holding them. */
  clear(): void;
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

/** Makes a store and loads it from local storage at once, as a window's page does when it starts. */
export function createSessionStore() {
  return create<SessionState>()(
    persist(
      (set, get) => ({
        ...signedOut,
        setSession: (session) => set(session),
        clear: () => set(signedOut),
        getAccessToken: () => get().accessToken,
        getSession: () => {
          const { accessToken, refreshToken, expiresAt, user } = get();
          return { accessToken, refreshToken, expiresAt, user };
        },
      }),
      {
        name: SESSION_STORAGE_KEY,
        version: SESSION_STORAGE_VERSION,
        storage: createJSONStorage(() => localStorage),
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
          ...(persisted && typeof persisted === 'object' ? pickSession(persisted as StoredState) : {}),
        }),
      },
    ),
  );
}

export type SessionStore = ReturnType<typeof createSessionStore>;

/** This window's session. Use it as a hook with a selector, or through `getState()`. */
export const sessionStore: SessionStore = createSessionStore();

/** Signed in while either token is a non-empty text; the expiry plays no part. */
export function isSignedIn(session: Pick<Session, 'accessToken' | 'refreshToken'>): boolean {
  const filled = (token: unknown) => typeof token === 'string' && token.length > 0;
  return filled(session.accessToken) || filled(session.refreshToken);
}
