import { describe, expect, it } from 'vitest';
import { formatMinutes } from './format-minutes';

describe('formatMinutes', () => {
  it.each([
    [0, '0د'],
    [45, '45د'],
    [60, '1س'],
    [135, '2س 15د'],
    [450, '7س 30د'],
  ])('%i minutes → %s', (minutes, text) => {
    expect(formatMinutes(minutes)).toBe(text);
  });
});
