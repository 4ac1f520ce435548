// The diary record read defensively: a missing number counts as 0, a missing list as empty, a missing
// flag as false and a missing time shows nothing.
import type { DiaryDay, DiarySegment, WorkDiary } from '../../lib/api/types';
import { dayjs, formatClock } from '../../lib/dates';

export const numberOr0 = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export const listOf = <T>(value: T[] | null | undefined): T[] => (Array.isArray(value) ? value : []);

export function diaryDays(diary: WorkDiary | undefined): DiaryDay[] {
  return listOf(diary?.days);
}

export interface WeekTotals {
  weekTotal: number;
  lowActivityTotal: number;
  manualTotal: number;
}

export function weekTotals(days: readonly DiaryDay[]): WeekTotals {
  const totals: WeekTotals = { weekTotal: 0, lowActivityTotal: 0, manualTotal: 0 };
  for (const day of days) {
    totals.weekTotal += numberOr0(day.total_minutes);
    for (const segment of listOf(day.segments)) {
      if (segment.is_low_activity === true) totals.lowActivityTotal += numberOr0(segment.duration_minutes);
      if (segment.is_manual === true) totals.manualTotal += numberOr0(segment.duration_minutes);
    }
  }
  return totals;
}

function clock(time: string | null | undefined): string {
  if (!time) return '';
  const parsed = dayjs(time);
  return parsed.isValid() ? formatClock(parsed) : '';
}

/** "09:00 - 09:10"; a missing end or start shows nothing in its place. */
export function timeRange(segment: DiarySegment): string {
  return `${clock(segment.time_range?.start)} - ${clock(segment.time_range?.end)}`;
}

/** "سبت 12 ديسمبر" for "2026-12-12", read as a local calendar date. */
export function dayTitle(date: string | undefined): string {
  if (!date) return '—';
  const parsed = dayjs(date);
  return parsed.isValid() ? parsed.format('ddd D MMM') : '—';
}

export function activityPercent(segment: DiarySegment): number {
  return Math.min(100, Math.max(0, numberOr0(segment.activity_percent)));
}

export function segmentKey(segment: DiarySegment, index: number): string {
  return String(segment.local_uuid ?? segment.id ?? index);
}
