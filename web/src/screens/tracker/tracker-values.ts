// The tracker screen's derived values: pure functions of its state and the cached service records,
// worked out again at every rendering (once a second), so none of them calls anything.
import type { Contract, DiaryScreenshot, DiarySegment, ServiceConfig, WorkDiary } from '../../lib/api/types';
import { dayjs, formatClock } from '../../lib/dates';
import { formatMinutes } from '../../lib/format-minutes';
import type { ActivitySnapshot, QueueSnapshot, ScreenshotRow, SegmentRow } from '../../lib/native';

export const DEFAULT_BLOCK_REASON = 'رصيد المحفظة غير كافٍ لتشغيل التتبع.';
export const NOT_YET_LABEL = 'لم يتم بعد';
export const NO_NEXT_CAPTURE_LABEL = 'معلق';
export const IDLE_TIMER_LABEL = '00 س · 00 د · 00 ث';
export const UNTITLED_CONTRACT = 'عقد';
const MINUTE_MS = 60_000;

// --- contracts ---------------------------------------------------------------------------------

/** Search by title or client, trimmed and lower-cased; an empty search keeps the service's order. */
export function filterContracts(contracts: Contract[] | undefined, search: string): Contract[] {
  if (!contracts) return [];
  const needle = search.trim().toLowerCase();
  if (!needle) return contracts;
  return contracts.filter(
    (contract) =>
      (contract.project_title ?? '').toLowerCase().includes(needle) ||
      (contract.client_name ?? '').toLowerCase().includes(needle),
  );
}

/** Only an explicit false blocks; absent and null do not. */
/** A contract's title as notifications and notices name it. */
export function contractTitle(contract: Contract): string {
  return contract.project_title || UNTITLED_CONTRACT;
}

export function isFundsBlocked(contract: Contract | undefined): boolean {
  return contract?.funds_ok === false;
}

export function blockReasonOf(contract: Contract | undefined): string | null {
  if (!isFundsBlocked(contract)) return null;
  return contract?.block_reason || DEFAULT_BLOCK_REASON;
}

export interface WeekFigures {
  used: number;
  total: number;
  percent: number;
}

export function contractWeek(contract: Contract | undefined): WeekFigures {
  const used = numberOr0(contract?.week_summary?.used_minutes);
  const total = used + numberOr0(contract?.week_summary?.remaining_minutes);
  const percent = total !== 0 ? Math.min(100, Math.round((used / total) * 100)) : 0;
  return { used, total, percent };
}

/** The list row's week text: "1س 30د / 2س", or "0د / -" when the week has no total. */
export function contractWeekLabel({ used, total }: WeekFigures): string {
  return `${formatMinutes(used)} / ${total !== 0 ? formatMinutes(total) : '-'}`;
}

// --- configuration -------------------------------------------------------------------------------

/** At least one minute; 10 minutes until the configuration says otherwise. */
export function intervalMsOf(config: ServiceConfig | undefined): number {
  const minutes = config?.screenshot_interval_minutes;
  const value = typeof minutes === 'number' && Number.isFinite(minutes) ? minutes : 10;
  return Math.max(1, value) * MINUTE_MS;
}

export function offsetSecondsOf(config: ServiceConfig | undefined): number {
  const seconds = config?.screenshot_random_offset_seconds;
  return typeof seconds === 'number' && Number.isFinite(seconds) ? seconds : 0;
}

export function captureAllOf(config: ServiceConfig | undefined): boolean {
  return config?.capture_all_monitors === true;
}

// --- queue ---------------------------------------------------------------------------------------

export interface QueueLists {
  pendingSegments: SegmentRow[];
  pendingScreenshots: ScreenshotRow[];
  deadSegments: SegmentRow[];
  deadScreenshots: ScreenshotRow[];
  hasDeadItems: boolean;
}

export function queueLists(view: QueueSnapshot): QueueLists {
  const segments = view.segments ?? [];
  const screenshots = view.screenshots ?? [];
  const deadSegments = segments.filter((row) => row.status === 'dead');
  const deadScreenshots = screenshots.filter((row) => row.status === 'dead');
  return {
    pendingSegments: segments.filter((row) => row.status === 'pending'),
    pendingScreenshots: screenshots.filter((row) => row.status === 'pending'),
    deadSegments,
    deadScreenshots,
    hasDeadItems: deadSegments.length > 0 || deadScreenshots.length > 0,
  };
}

// --- work diary ----------------------------------------------------------------------------------

export interface TodaySegment extends DiarySegment {
  /** "HH:mm - HH:mm", or empty when either end is missing. */
  range: string;
  durationLabel: string;
}

export function localDate(epochMs: number): string {
  return dayjs(epochMs).format('YYYY-MM-DD');
}

/** Whether two readings of the wall clock fall on the same local calendar date, and so in the same week
 *  (the week key is one of the local date). Read at every tick: no formatting, no parsing. */
export function sameLocalDate(a: number, b: number): boolean {
  const x = new Date(a);
  const y = new Date(b);
  return x.getDate() === y.getDate() && x.getMonth() === y.getMonth() && x.getFullYear() === y.getFullYear();
}

export function todaySegments(diary: WorkDiary | undefined, today: string): TodaySegment[] {
  const day = (diary?.days ?? []).find((entry) => entry.date === today);
  return (day?.segments ?? []).map((segment) => {
    const start = segment.time_range?.start;
    const end = segment.time_range?.end;
    return {
      ...segment,
      range: start && end ? `${formatClock(start)} - ${formatClock(end)}` : '',
      durationLabel: formatMinutes(numberOr0(segment.duration_minutes)),
    };
  });
}

export function sumMinutes(segments: TodaySegment[]): number {
  return segments.reduce((sum, segment) => sum + numberOr0(segment.duration_minutes), 0);
}

/** The last four, the last first. */
export function recentOf(segments: TodaySegment[]): TodaySegment[] {
  return segments.slice(-4).reverse();
}

export function latestScreenshotOf(diary: WorkDiary | undefined): DiaryScreenshot | null {
  let latest: DiaryScreenshot | null = null;
  for (const day of diary?.days ?? []) {
    for (const segment of day.segments ?? []) {
      const shots = segment.screenshots ?? [];
      if (shots.length > 0) latest = shots[shots.length - 1] ?? latest;
    }
  }
  return latest;
}

// --- live figures --------------------------------------------------------------------------------

export function liveActivityPercent(lastActivity: ActivitySnapshot | null, today: TodaySegment[]): number {
  if (lastActivity && lastActivity.supported && !lastActivity.permission_required) {
    return numberOr0(lastActivity.active_percent);
  }
  return numberOr0(today[0]?.activity_percent);
}

export function lastCaptureLabel(lastCaptureAt: string | null): string {
  return lastCaptureAt ? formatClock(lastCaptureAt) : NOT_YET_LABEL;
}

/** Where the session stands in a cycle that restarts every interval from its start, 0 to 1. */
export function cycleFraction(sessionStartedAt: string | null, elapsedMs: number, intervalMs: number): number {
  if (!sessionStartedAt || !(elapsedMs > 0)) return 0;
  return Math.min(1, (elapsedMs % intervalMs) / intervalMs);
}

export function nextCaptureMs(activeSessionId: string | null, fraction: number, intervalMs: number): number | null {
  if (!activeSessionId) return null;
  return Math.max(0, Math.round(intervalMs * (1 - fraction)));
}

export function nextCapturePercent(fraction: number): number {
  return Math.min(100, Math.round(fraction * 100));
}

/** "9د 05ث" from a minute on, "45ث" below it, "معلق" without a session. */
export function nextCaptureLabel(timeMs: number | null): string {
  if (timeMs === null) return NO_NEXT_CAPTURE_LABEL;
  const seconds = Math.max(0, Math.round(timeMs / 1000));
  const minutes = Math.floor(seconds / 60);
  const rest = seconds % 60;
  return minutes > 0 ? `${minutes}د ${pad2(rest)}ث` : `${rest}ث`;
}

/** The session clock "01 س · 02 د · 05 ث"; the hours have no upper bound. */
export function timerHrsMins(sessionStartedAt: string | null, elapsedMs: number): string {
  if (!sessionStartedAt) return IDLE_TIMER_LABEL;
  const seconds = Math.max(0, Math.floor(elapsedMs / 1000));
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  return `${pad2(hours)} س · ${pad2(minutes)} د · ${pad2(seconds % 60)} ث`;
}

/** `formatMinutes` with its first space as " · ": "2س · 30د". */
export function formatMinutesPretty(minutes: number): string {
  return formatMinutes(minutes).replace(' ', ' · ');
}

function pad2(value: number): string {
  return String(value).padStart(2, '0');
}

function numberOr0(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}
