// ISO 8601 week keys ("2026-W51") and the UTC days they cover.

const DAY_MS = 86_400_000;

function utcMidnight(year: number, month: number, day: number): number {
  return Date.UTC(year, month, day);
}

// Monday 00:00 UTC of ISO week 1 of the given week-numbering year.
function firstMonday(year: number): number {
  const jan4 = utcMidnight(year, 0, 4);
  const weekday = (new Date(jan4).getUTCDay() + 6) % 7; // Monday = 0
  return jan4 - weekday * DAY_MS;
}

export function weekKeyOf(epochMs: number): string {
  const date = new Date(epochMs);
  const day = utcMidnight(date.getUTCFullYear(), date.getUTCMonth(), date.getUTCDate());
  const weekday = (new Date(day).getUTCDay() + 6) % 7;
  const thursday = day + (3 - weekday) * DAY_MS;
  const year = new Date(thursday).getUTCFullYear();
  const week = Math.floor((thursday - firstMonday(year)) / (7 * DAY_MS)) + 1;
  return `${year}-W${String(week).padStart(2, "0")}`;
}

// The seven dates (YYYY-MM-DD, Monday first) of a week key, or null when the key is not a real week.
export function weekDates(key: string): string[] | null {
  const match = /^(\d{4})-W(\d{2})$/.exec(key);
  if (!match) return null;
  const year = Number(match[1]);
  const week = Number(match[2]);
  const weeksInYear = Number(weekKeyOf(utcMidnight(year, 11, 28)).slice(6));
  if (week < 1 || week > weeksInYear) return null;
  const monday = firstMonday(year) + (week - 1) * 7 * DAY_MS;
  return Array.from({ length: 7 }, (_, i) => utcDate(monday + i * DAY_MS));
}

export function utcDate(epochMs: number): string {
  return new Date(epochMs).toISOString().slice(0, 10);
}
