import { beforeEach, describe, expect, it } from 'vitest';
import { createSessionStore, isSignedIn, SESSION_STORAGE_KEY } from './session-store';

const stored = () => localStorage.getItem(SESSION_STORAGE_KEY);
const store = (value: unknown) =>
  localStorage.setItem(SESSION_STORAGE_KEY, typeof value === 'string' ? value : JSON.stringify(value));

describe('sessionStore', () => {
  beforeEach(() => localStorage.clear());

  it('migrates an older record and writes it back at once in the current form', () => {
    store({ state: { token: 'a1', refreshToken: 'r1', theme: 'x' }, version: 1 });
    const session = createSessionStore().getState().getSession();

    expect(session).toEqual({ accessToken: 'a1', refreshToken: 'r1', expiresAt: null, user: null });
    expect(stored()).toBe(
      '{"state":{"accessToken":"a1","refreshToken":"r1","expiresAt":null,"user":null},"version":2}',
    );
  });

  it('takes a current record as it stands, without migrating its fields', () => {
    const record = '{"state":{"token":"a1","refreshToken":"r1"},"version":2}';
    store(record);
    const state = createSessionStore().getState();

    expect(state.getSession()).toEqual({ accessToken: null, refreshToken: 'r1', expiresAt: null, user: null });
    expect(isSignedIn(state)).toBe(true);
    expect(stored()).toBe(record);
  });

  it('stays signed out on a value that is not JSON and leaves it until the next write', () => {
    store('not json {');
    const instance = createSessionStore();
    expect(isSignedIn(instance.getState())).toBe(false);
    expect(stored()).toBe('not json {');

    instance.getState().clear();
    expect(stored()).toBe(
      '{"state":{"accessToken":null,"refreshToken":null,"expiresAt":null,"user":null},"version":2}',
    );
  });

  it('writes nothing when nothing is stored', () => {
    createSessionStore();
    expect(stored()).toBeNull();
  });

  it('leaves an undefined field out of the record; it reads back as null', () => {
    createSessionStore()
      .getState()
      .setSession({
        accessToken: 'a',
        refreshToken: undefined,
        expiresAt: '2026-12-14T09:30:00.000Z',
        user: { name: 'Mona' },
      });

    expect(stored()).toBe(
      '{"state":{"accessToken":"a","expiresAt":"2026-12-14T09:30:00.000Z","user":{"name":"Mona"}},"version":2}',
    );
    expect(createSessionStore().getState().refreshToken).toBeNull();
  });

  it('does not push a change into another window’s store', () => {
    store({ state: { accessToken: 'a', refreshToken: 'r', expiresAt: null, user: null }, version: 2 });
    const settingsWindow = createSessionStore();
    const trackerWindow = createSessionStore();

    settingsWindow.getState().clear();

    expect(isSignedIn(trackerWindow.getState())).toBe(true);
    expect(isSignedIn(createSessionStore().getState())).toBe(false);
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
