import { describe, expect, it } from 'vitest';
import type { Contract, WorkDiary } from '../../lib/api/types';
import { weekKey } from '../../lib/week-key';
import { measuredActivity } from './test/memory-shell';
import {
  blockReasonOf,
  contractWeek,
  contractWeekLabel,
  cycleFraction,
  filterContracts,
  formatMinutesPretty,
  intervalMsOf,
  isFundsBlocked,
  latestScreenshotOf,
  liveActivityPercent,
  nextCaptureLabel,
  nextCaptureMs,
  nextCapturePercent,
  localDate,
  recentOf,
  sameLocalDate,
  sumMinutes,
  timerHrsMins,
  todaySegments,
} from './tracker-values';

const STARTED = '2026-12-14T09:00:00.000Z';
const TEN_MINUTES = 600_000;

describe('session clock and capture cycle', () => {
  it.each<[string, string | null, number, string, number, string]>([
    // what, session, elapsed ms, clock, progress %, next capture
    ['no session', null, 0, '00 س · 00 د · 00 ث', 0, 'معلق'],
    ['just started', 'ses_1', 0, '00 س · 00 د · 00 ث', 0, '10د 00ث'],
    ['55 s in', 'ses_1', 55_000, '00 س · 00 د · 55 ث', 9, '9د 05ث'],
    ['555 s in', 'ses_1', 555_000, '00 س · 09 د · 15 ث', 93, '45ث'],
    ['595 s in', 'ses_1', 595_000, '00 س · 09 د · 55 ث', 99, '5ث'],
    ['600 s in', 'ses_1', 600_000, '00 س · 10 د · 00 ث', 0, '10د 00ث'],
    ['3,725 s in', 'ses_1', 3_725_000, '01 س · 02 د · 05 ث', 21, '7د 55ث'],
    ['100 hours in', 'ses_1', 360_000_000, '100 س · 00 د · 00 ث', 0, '10د 00ث'],
  ])('%s', (_what, session, elapsed, clock, percent, next) => {
    const startedAt = session ? STARTED : null;
    const fraction = cycleFraction(startedAt, elapsed, TEN_MINUTES);
    expect(timerHrsMins(startedAt, elapsed)).toBe(clock);
    expect(nextCapturePercent(fraction)).toBe(percent);
    expect(nextCaptureLabel(nextCaptureMs(session, fraction, TEN_MINUTES))).toBe(next);
  });

  it('uses the middle dot U+00B7 between the units', () => {
    expect(
      timerHrsMins(STARTED, 0)
        .split('')
        .filter((char) => char === '\u00b7'),
    ).toHaveLength(2);
  });

  it.each([
    [undefined, 600_000],
    [{ screenshot_interval_minutes: null }, 600_000],
    [{ screenshot_interval_minutes: 0 }, 60_000],
    [{ screenshot_interval_minutes: -3 }, 60_000],
    [{ screenshot_interval_minutes: 2.5 }, 150_000],
    [{ screenshot_interval_minutes: 30 }, 1_800_000],
  ])('interval of %o is %i ms', (config, expected) => {
    expect(intervalMsOf(config)).toBe(expected);
  });
});

describe('minutes and week', () => {
  it.each([
    [150, '2س · 30د'],
    [120, '2س'],
    [45, '45د'],
    [0, '0د'],
  ])('formatMinutesPretty(%i) is %s', (minutes, text) => {
    expect(formatMinutesPretty(minutes)).toBe(text);
  });

  it.each<[Contract['week_summary'], string, string, number]>([
    // summary, this week (tracking view), list row, percent
    [{ used_minutes: 90, remaining_minutes: 30 }, '1س · 30د / 2س', '1س 30د / 2س', 75],
    [{ used_minutes: 0, remaining_minutes: 0 }, '0د / 0د', '0د / -', 0],
    [undefined, '0د / 0د', '0د / -', 0],
    [{ used_minutes: 2, remaining_minutes: 1 }, '2د / 3د', '2د / 3د', 67],
    [{ used_minutes: 130 }, '2س · 10د / 2س · 10د', '2س 10د / 2س 10د', 100],
  ])('week %o', (summary, view, row, percent) => {
    const week = contractWeek({ id: 1, week_summary: summary });
    expect(`${formatMinutesPretty(week.used)} / ${formatMinutesPretty(week.total)}`).toBe(view);
    expect(contractWeekLabel(week)).toBe(row);
    expect(week.percent).toBe(percent);
  });
});

describe('contracts', () => {
  const contracts: Contract[] = [
    { id: 1, project_title: 'Mobile App', client_name: 'Acme' },
    { id: 2, project_title: 'تصميم الموقع', client_name: 'شركة الندى' },
    { id: 3, project_title: 'API', client_name: 'mobile first' },
  ];

  it.each([
    ['', [1, 2, 3]],
    ['   ', [1, 2, 3]],
    ['  MOBILE ', [1, 3]],
    ['الندى', [2]],
    ['nothing', []],
  ])('search %j keeps %o', (search, ids) => {
    expect(filterContracts(contracts, search).map((contract) => contract.id)).toEqual(ids);
    expect(filterContracts(undefined, search)).toEqual([]);
  });

  it.each<[Partial<Contract>, boolean, string | null]>([
    [{}, false, null],
    [{ funds_ok: null }, false, null],
    [{ funds_ok: true, block_reason: 'x' }, false, null],
    [{ funds_ok: false, block_reason: null }, true, 'رصيد المحفظة غير كافٍ لتشغيل التتبع.'],
    [{ funds_ok: false, block_reason: 'المحفظة فارغة' }, true, 'المحفظة فارغة'],
  ])('funds %o', (fields, blocked, reason) => {
    const contract = { id: 1, ...fields };
    expect([isFundsBlocked(contract), blockReasonOf(contract)]).toEqual([blocked, reason]);
  });
});

describe('work diary figures', () => {
  const segment = (n: number, fields: object = {}) => ({
    id: n,
    time_range: {
      start: new Date(2026, 11, 14, 9, n).toISOString(),
      end: new Date(2026, 11, 14, 9, n + 10).toISOString(),
    },
    duration_minutes: 10,
    activity_percent: n * 10,
    screenshots: [{ id: `s${n}`, thumb_url: `/thumbs/${n}.png`, captured_at: '2026-12-14T09:00:00.000Z' }],
    ...fields,
  });
  const diary: WorkDiary = {
    days: [
      { date: '2026-12-13', segments: [segment(0)] },
      {
        date: '2026-12-14',
        segments: [segment(1), segment(2), segment(3), segment(4), segment(5), segment(6, { screenshots: [] })],
      },
      { date: '2026-12-15' },
    ],
  };

  it('takes today’s segments, the last four last first, and the diary’s last screenshot', () => {
    const today = todaySegments(diary, '2026-12-14');
    expect(today[0]).toMatchObject({ range: '09:01 - 09:11', durationLabel: '10د' });
    expect(sumMinutes(today)).toBe(60);
    expect(recentOf(today).map((entry) => entry.id)).toEqual([6, 5, 4, 3]);
    expect(latestScreenshotOf(diary)?.id).toBe('s5');
  });

  it.each<[string, WorkDiary | undefined, string]>([
    ['no diary', undefined, '2026-12-14'],
    ['no days', {}, '2026-12-14'],
    ['no day for today', diary, '2026-12-16'],
    ['a day without segments', diary, '2026-12-15'],
  ])('%s: nothing today', (_what, source, date) => {
    expect(todaySegments(source, date)).toEqual([]);
  });

  it('shows an empty range and 0 minutes for a segment missing its end and length', () => {
    const [entry] = todaySegments(
      { days: [{ date: '2026-12-14', segments: [{ id: 1, time_range: { start: STARTED, end: null } }] }] },
      '2026-12-14',
    );
    expect([entry?.range, entry?.durationLabel]).toEqual(['', '0د']);
  });

  it.each<[string, Parameters<typeof liveActivityPercent>[0], number]>([
    ['the last run’s snapshot', measuredActivity({ active_percent: 42 }), 42],
    ['no monitor: the first segment of today', measuredActivity({ supported: false, active_percent: 42 }), 10],
    ['monitor needs permission', measuredActivity({ permission_required: true }), 10],
    ['no run yet', null, 10],
  ])('live activity from %s', (_what, snapshot, expected) => {
    expect(liveActivityPercent(snapshot, todaySegments(diary, '2026-12-14'))).toBe(expected);
    if (!snapshot) expect(liveActivityPercent(null, [])).toBe(0);
  });
});

describe('sameLocalDate', () => {
  // Local times: the screen renders again exactly when the local date, and with it the week, turns.
  const at = (text: string) => new Date(text).getTime();
  it.each<[string, string, string, boolean]>([
    ['the same minute', '2026-12-16T10:00:00', '2026-12-16T10:00:59', true],
    ['midnight', '2026-12-16T23:59:59', '2026-12-17T00:00:00', false],
    ['the ISO week turns', '2026-12-20T23:59:59', '2026-12-21T00:00:01', false],
    ['the same day a month on', '2026-11-16T12:00:00', '2026-12-16T12:00:00', false],
    ['the same day a year on', '2025-12-16T12:00:00', '2026-12-16T12:00:00', false],
    ['the clock set back a day', '2026-12-16T00:00:05', '2026-12-15T23:59:58', false],
  ])('%s', (_what, a, b, same) => {
    expect(sameLocalDate(at(a), at(b))).toBe(same);
    expect(localDate(at(a)) === localDate(at(b)) && weekKey(new Date(a)) === weekKey(new Date(b))).toBe(same);
  });
});
