// The service's policies as the settings screen lists them, read-only.
import type { ServiceConfig } from '../../lib/api/types';

export const MISSING_VALUE = '—';

export interface PolicyRow {
  title: string;
  value: string;
}

/** Present, and neither 0 nor the empty text. */
function isSet(value: unknown): boolean {
  return value !== undefined && value !== null && value !== 0 && value !== '';
}

/** The screenshot policy needs both its interval and its offset. */
export function screenshotPolicy(config: ServiceConfig | undefined): string {
  const interval = config?.screenshot_interval_minutes;
  const offset = config?.screenshot_random_offset_seconds;
  return isSet(interval) && isSet(offset) ? `${interval} دقيقة + عشوائية ${offset} ثانية` : MISSING_VALUE;
}

/** Built afresh on every draw, so a configuration arriving later shows at once. */
export function serverPolicies(config: ServiceConfig | undefined): PolicyRow[] {
  const segment = config?.segment_minutes;
  const idle = config?.low_activity_idle_minutes;
  return [
    { title: 'مدة المقطع', value: isSet(segment) ? `${segment} دقيقة` : MISSING_VALUE },
    { title: 'سياسة اللقطات', value: screenshotPolicy(config) },
    { title: 'النشاط المنخفض', value: isSet(idle) ? `${idle} دقيقة خمول` : MISSING_VALUE },
  ];
}
