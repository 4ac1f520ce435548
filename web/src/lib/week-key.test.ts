import { describe, expect, it } from 'vitest';
import { dayjs, formatClock } from './dates';
import { weekKey } from './week-key';

describe('weekKey', () => {
  it.each([
    ['2026-12-14', '2026-W51'], // Monday
    ['2026-12-13', '2026-W50'], // Sunday
    ['2026-12-12', '2026-W50'], // Saturday: the diary's first day
    ['2027-01-01', '2026-W53'],
    ['2027-01-02', '2026-W53'],
    ['2024-12-30', '2025-W01'],
    ['2026-01-05', '2026-W02'],
    ['2021-01-03', '2020-W53'],
  ])('%s is %s', (date, expected) => {
    const [year, month, day] = date.split('-').map(Number) as [number, number, number];
    expect(weekKey(new Date(year, month - 1, day, 23, 59))).toBe(expected);
    expect(weekKey(new Date(year, month - 1, day, 0, 0))).toBe(expected);
  });
});

describe('date formatter', () => {
  it('speaks Arabic with Western digits and starts weeks on Saturday', () => {
    const wednesday = dayjs('2026-12-16T10:00:00');
    expect(wednesday.startOf('week').format('YYYY-MM-DD')).toBe('2026-12-12');
    expect(dayjs('2026-12-12').format('ddd D MMM')).toBe('سبت 12 ديسمبر');
    expect(formatClock(new Date(2026, 11, 14, 9, 5))).toBe('09:05');
  });
});
