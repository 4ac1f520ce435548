import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { PageFrame } from './page-frame';

afterEach(cleanup);

const badge = () => screen.getByText(/متصل الآن|غير متصل/);

describe('PageFrame', () => {
  it.each([
    [true, 'متصل الآن'],
    [false, 'غير متصل'],
  ])('starts from the engine’s online flag %s', (online, text) => {
    vi.spyOn(navigator, 'onLine', 'get').mockReturnValue(online);
    render(<PageFrame title="t">x</PageFrame>);
    expect(badge().textContent).toBe(text);
  });

  it('follows offline and online events until it goes away', () => {
    const view = render(
      <PageFrame title="العقود النشطة" subtitle="sub" actions={<button type="button">إجراء</button>}>
        <p>content</p>
      </PageFrame>,
    );
    expect(screen.getByRole('heading', { name: 'العقود النشطة' })).toBeTruthy();
    expect(screen.getByText('sub')).toBeTruthy();
    expect(screen.getByRole('img', { name: 'Velkor' })).toBeTruthy();

    act(() => void window.dispatchEvent(new Event('offline')));
    expect(badge().textContent).toBe('غير متصل');
    act(() => void window.dispatchEvent(new Event('online')));
    expect(badge().textContent).toBe('متصل الآن');

    const remove = vi.spyOn(window, 'removeEventListener');
    view.unmount();
    expect(remove.mock.calls.map(([type]) => type).sort()).toEqual(['offline', 'online']);
  });
});
