import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { testSessionKey } from '../test/fake-shell';
import { storedOpened, whenHydrated } from '../test/stored-session';
import { sealText, type KeySource, type SealedText } from './sealed-storage';
import { createSessionStore, isSignedIn, SESSION_STORAGE_KEY } from './session-store';

const stored = () => localStorage.getItem(SESSION_STORAGE_KEY);
const store = (value: unknown) =>
  localStorage.setItem(SESSION_STORAGE_KEY, typeof value === 'string' ? value : JSON.stringify(value));
const theKey: KeySource = () => testSessionKey;
const otherKey: KeySource = () =>
  crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
const noKey: KeySource = () => Promise.reject('keyring error: the store is locked');

/** A window's store once it has read its record. */
async function load(key: KeySource = theKey) {
  const instance = createSessionStore(key);
  await whenHydrated(instance);
  return instance;
}

const sealedRecord = async (state: Record<string, unknown>) => {
  const key = await testSessionKey;
  const sealed: Record<string, unknown> = { ...state };
  for (const field of ['accessToken', 'refreshToken'] as const) {
    if (typeof state[field] === 'string') sealed[field] = await sealText(key, field, state[field] as string);
  }
  return { state: sealed, version: 2 };
};

describe('sessionStore', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => vi.restoreAllMocks());

  it('migrates an older record and writes it back at once in the current form, tokens sealed', async () => {
    store({ state: { token: 'access-text-1', refreshToken: 'refresh-text-1', theme: 'x' }, version: 1 });
    const instance = createSessionStore(theKey);
    expect(instance.getState().hydrated).toBe(false);
    await whenHydrated(instance);

    expect(instance.getState().getSession()).toEqual({
      accessToken: 'access-text-1',
      refreshToken: 'refresh-text-1',
      expiresAt: null,
      user: null,
    });
    await vi.waitFor(() => expect(JSON.parse(stored() ?? '{}').version).toBe(2));
    expect(Object.keys(JSON.parse(stored() ?? '{}').state)).toEqual([
      'accessToken',
      'refreshToken',
      'expiresAt',
      'user',
    ]);
    expect(stored()).not.toMatch(/access-text-1|refresh-text-1/);
    expect(await storedOpened()).toEqual({
      state: { accessToken: 'access-text-1', refreshToken: 'refresh-text-1', expiresAt: null, user: null },
      version: 2,
    });
  });

  it('takes a current record as it stands, without migrating its fields', async () => {
    const record = JSON.stringify(await sealedRecord({ token: 'a1', refreshToken: 'r1' }));
    store(record);
    const state = (await load()).getState();

    expect(state.getSession()).toEqual({ accessToken: null, refreshToken: 'r1', expiresAt: null, user: null });
    expect(isSignedIn(state)).toBe(true);
    expect(stored()).toBe(record);
  });

  it('seals at once the tokens an older version left in clear text', async () => {
    store({
      state: { accessToken: 'access-text-2', refreshToken: 'refresh-text-2', expiresAt: null, user: null },
      version: 2,
    });
    expect((await load()).getState().getSession()).toMatchObject({ accessToken: 'access-text-2' });

    await vi.waitFor(() => expect(stored()).not.toMatch(/access-text-2|refresh-text-2/));
    expect((await storedOpened()).state).toEqual({
      accessToken: 'access-text-2',
      refreshToken: 'refresh-text-2',
      expiresAt: null,
      user: null,
    });
  });

  it('stays signed out on a value that is not JSON and leaves it until the next write', async () => {
    store('not json {');
    const instance = await load();
    expect(isSignedIn(instance.getState())).toBe(false);
    expect(stored()).toBe('not json {');

    await instance.getState().clear();
    expect(stored()).toBe(
      '{"state":{"accessToken":null,"refreshToken":null,"expiresAt":null,"user":null},"version":2}',
    );
  });

  it('writes nothing when nothing is stored', async () => {
    expect((await load()).getState().hydrated).toBe(true);
    expect(stored()).toBeNull();
  });

  it('leaves an undefined field out of the record; it reads back as null', async () => {
    await (await load()).getState().setSession({
      accessToken: 'a',
      refreshToken: undefined,
      expiresAt: '2026-12-14T09:30:00.000Z',
      user: { name: 'Mona' },
    });

    expect(Object.keys(JSON.parse(stored() ?? '{}').state)).toEqual(['accessToken', 'expiresAt', 'user']);
    expect(await storedOpened()).toEqual({
      state: { accessToken: 'a', expiresAt: '2026-12-14T09:30:00.000Z', user: { name: 'Mona' } },
      version: 2,
    });
    expect((await load()).getState().getSession()).toMatchObject({ accessToken: 'a', refreshToken: null });
  });

  it('follows what another window stores, without writing anything itself', async () => {
    store(await sealedRecord({ accessToken: 'a', refreshToken: 'r', expiresAt: null, user: { name: 'Mona' } }));
    // Two pages of one origin: one local storage, and each hears the other's writes.
    const frames = [0, 1].map(() => document.body.appendChild(document.createElement('iframe')));
    onTestFinished(() => frames.forEach((frame) => frame.remove()));
    const [tracker, settings] = await Promise.all(
      frames.map(async (frame) => {
        const instance = createSessionStore(theKey, frame.contentWindow!);
        await whenHydrated(instance);
        return instance;
      }),
    );
    const user = settings!.getState().user;

    await tracker!
      .getState()
      .setSession({ accessToken: 'a2', refreshToken: 'r2', expiresAt: null, user: { name: 'Mona' } });
    const written = stored();
    await vi.waitFor(() =>
      expect(settings!.getState().getSession()).toMatchObject({ accessToken: 'a2', refreshToken: 'r2' }),
    );
    expect(settings!.getState().user).toBe(user);
    expect(stored()).toBe(written);

    await settings!.getState().clear();
    await vi.waitFor(() => expect(isSignedIn(tracker!.getState())).toBe(false));
    expect(stored()).toBe(
      '{"state":{"accessToken":null,"refreshToken":null,"expiresAt":null,"user":null},"version":2}',
    );
  });

  it('keeps a change made while the record is still being read', async () => {
    store(await sealedRecord({ accessToken: 'old', refreshToken: 'old-r', expiresAt: null, user: null }));
    const instance = createSessionStore(theKey);
    const signedIn = instance
      .getState()
      .setSession({ accessToken: 'new', refreshToken: 'new-r', expiresAt: null, user: null });
    await whenHydrated(instance);
    await signedIn;

    expect(instance.getState().getSession()).toMatchObject({ accessToken: 'new', refreshToken: 'new-r' });
    expect((await storedOpened()).state).toMatchObject({ accessToken: 'new', refreshToken: 'new-r' });
  });

  // A copied profile, a session whose credential store lacks the key or is locked, a changed byte, a
  // token moved to the other field: signed out, and the record left for a session that has its key.
  it.each<[string, KeySource, (record: { state: Record<string, SealedText> }) => void]>([
    ['another key', otherKey, () => undefined],
    ['no key', noKey, () => undefined],
    [
      'a changed byte',
      theKey,
      (record) => {
        const bytes = Buffer.from(record.state.refreshToken!.sealed, 'base64');
        bytes[20]! ^= 1;
        record.state.refreshToken!.sealed = bytes.toString('base64');
      },
    ],
    [
      'the tokens swapped',
      theKey,
      (record) => {
        [record.state.accessToken, record.state.refreshToken] = [record.state.refreshToken!, record.state.accessToken!];
      },
    ],
  ])('reads a record it cannot open (%s) as signed out and leaves it', async (_case, key, change) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const record = (await sealedRecord({
      accessToken: 'a',
      refreshToken: 'r',
      expiresAt: null,
      user: { name: 'Mona' },
    })) as {
      state: Record<string, SealedText>;
    };
    change(record);
    store(record);

    const instance = await load(key);

    expect(instance.getState().getSession()).toEqual({
      accessToken: null,
      refreshToken: null,
      expiresAt: null,
      user: null,
    });
    expect(stored()).toBe(JSON.stringify(record));
  });

  it('without a key keeps a sign-in in the window only and stores the signed-out record', async () => {
    const warned = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const instance = await load(noKey);
    await instance
      .getState()
      .setSession({ accessToken: 'a', refreshToken: 'r', expiresAt: null, user: { name: 'Mona' } });
    await instance
      .getState()
      .setSession({ accessToken: 'b', refreshToken: 'r2', expiresAt: null, user: { name: 'Mona' } });

    expect(isSignedIn(instance.getState())).toBe(true);
    expect(stored()).toBe(
      '{"state":{"accessToken":null,"refreshToken":null,"expiresAt":null,"user":null},"version":2}',
    );
    expect(warned.mock.calls).toEqual([
      ['session key unavailable, the session is not kept:', 'keyring error: the store is locked'],
    ]);
  });

  it('raises a write that fails to the caller and writes it to the console', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const instance = await load();
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });

    await expect(instance.getState().setSession({ accessToken: 'a' })).rejects.toThrow('full');
    expect(instance.getState().accessToken).toBe('a');
    expect(logged).toHaveBeenCalledWith('session write failed', expect.any(DOMException));
  });

  it.each([
    [{ accessToken: 'a', refreshToken: null }, true],
    [{ accessToken: null, refreshToken: 'r' }, true],
    [{ accessToken: '', refreshToken: '' }, false],
    [{ accessToken: null, refreshToken: null }, false],
  ])('isSignedIn(%o) is %s', (tokens, expected) => {
    expect(isSignedIn(tokens)).toBe(expected);
  });
});
