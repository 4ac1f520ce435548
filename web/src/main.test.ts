import { expect, it } from 'vitest';

it('stops with "Root element missing" on a page without #root', async () => {
  document.body.innerHTML = '';
  await expect(import('./main')).rejects.toThrow('Root element missing');
});
