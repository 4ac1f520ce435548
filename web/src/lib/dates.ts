// The page's date formatter: dayjs in its Arabic locale (weeks from Saturday) with Western digits.
import dayjs from 'dayjs';
import ar from 'dayjs/locale/ar';

// The locale's own digit and comma conversion is switched off: every date shows the digits 0 to 9.
const arabicWesternDigits = { ...ar, preparse: (text: string) => text, postformat: (text: string) => text };
dayjs.locale(arabicWesternDigits as ILocale);

/** Local time of day as HH:mm (24-hour). */
export function formatClock(time: dayjs.ConfigType): string {
  return dayjs(time).format('HH:mm');
}

export { dayjs };
