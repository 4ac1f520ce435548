// The service's name of a week: ISO week-numbering year, "-W", two-digit ISO week ("2026-W51").

const DAY_MS = 86_400_000;

/** The ISO 8601 week key of the local calendar date of `date`. */
export function weekKey(date: Date): string {
  // Work on the local calendar date at UTC midnight so that daylight-saving shifts play no part.
  const day = new Date(Date.UTC(date.getFullYear(), date.getMonth(), date.getDate()));
  const isoWeekday = day.getUTCDay() || 7;
  // The Thursday of the same ISO week decides the week-numbering year.
  day.setUTCDate(day.getUTCDate() + 4 - isoWeekday);
  const year = day.getUTCFullYear();
  const week = Math.ceil(((day.getTime() - Date.UTC(year, 0, 1)) / DAY_MS + 1) / 7);
  return `${String(year).padStart(4, '0')}-W${String(week).padStart(2, '0')}`;
}
