import { cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { App } from './app';
import { THEME_STORAGE_KEY } from './theme';

const root = document.documentElement;
const shown = () => [root.dataset.theme, root.classList.contains('dark')];
const otherWindowWrites = (key: string, newValue: string | null) =>
  window.dispatchEvent(new StorageEvent('storage', { key, newValue }));

describe('theme', () => {
  beforeEach(() => {
    localStorage.clear();
    root.className = '';
    delete root.dataset.theme;
  });
  afterEach(cleanup);

  it.each([
    [null, 'light'],
    ['dark', 'dark'],
    ['DARK', 'light'],
    ['blue', 'light'],
    ['', 'light'],
  ])('starts from the stored value %j as %s', (value, expected) => {
    if (value !== null) localStorage.setItem(THEME_STORAGE_KEY, value);
    render(<App />);
    expect(shown()).toEqual([expected, expected === 'dark']);
    expect([root.lang, root.dir, document.body.dir]).toEqual(['ar', 'rtl', 'rtl']);
  });

  it('follows other windows through storage events until the app goes away', () => {
    const view = render(<App />);

    otherWindowWrites(THEME_STORAGE_KEY, 'dark');
    expect(shown()).toEqual(['dark', true]);

    otherWindowWrites(THEME_STORAGE_KEY, 'Light');
    otherWindowWrites(THEME_STORAGE_KEY, null);
    otherWindowWrites('velkor-device-id', 'light');
    expect(shown()).toEqual(['dark', true]);

    otherWindowWrites(THEME_STORAGE_KEY, 'light');
    expect(shown()).toEqual(['light', false]);

    view.unmount();
    otherWindowWrites(THEME_STORAGE_KEY, 'dark');
    expect(shown()).toEqual(['light', false]);
  });
});
