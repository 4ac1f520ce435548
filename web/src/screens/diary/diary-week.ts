// The diary's week: Saturday to Friday in local calendar days, named to the service by its ISO week key.
import { dayjs } from '../../lib/dates';

/** The latest Saturday on or before the date, at 00:00 local time. */
export function startOfWeek(date: Date): Date {
  const sinceSaturday = (date.getDay() + 1) % 7;
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() - sinceSaturday);
}

/** Whole local calendar days later, so the time stays 00:00 across daylight-saving changes. */
export function addDays(date: Date, days: number): Date {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() + days);
}

/** "الأسبوع: 12 ديسمبر – 18 ديسمبر" */
export function weekLabel(weekStart: Date): string {
  const day = (date: Date) => dayjs(date).format('D MMM');
  return `الأسبوع: ${day(weekStart)} – ${day(addDays(weekStart, 6))}`;
}
