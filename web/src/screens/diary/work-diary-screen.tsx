// One week of recorded work as the service keeps it, for the first contract of the list. Read only.
import { useQuery } from '@tanstack/react-query';
import { useState, type ReactNode } from 'react';
import { PageFrame } from '../../app/page-frame';
import { contractsQueryOptions } from '../../lib/api/contracts';
import type { DiaryDay, DiarySegment } from '../../lib/api/types';
import { workDiaryQueryOptions } from '../../lib/api/work-diary';
import { formatMinutes } from '../../lib/format-minutes';
import { weekKey } from '../../lib/week-key';
import {
  activityPercent,
  dayTitle,
  diaryDays,
  listOf,
  numberOr0,
  segmentKey,
  timeRange,
  weekTotals,
} from './diary-figures';
import { addDays, startOfWeek, weekLabel } from './diary-week';

export const DIARY_FAILED_TEXT = 'تعذر تحميل دفتر العمل';

function Pill({ children, tone = 'plain' }: { children: ReactNode; tone?: 'plain' | 'warning' }) {
  const look =
    tone === 'warning' ? 'border-warning/30 bg-warning/10 text-warning' : 'border-[rgba(163,132,86,0.2)] bg-white/70';
  return (
    <span className={`inline-flex items-center rounded-full border px-2 py-0.5 text-[10px] font-[700] ${look}`}>
      {children}
    </span>
  );
}

function Thumbnail({ url }: { url: string | undefined }) {
  return url ? (
    <img src={url} alt="لقطة" className="h-8 w-8 rounded-[6px] object-cover" />
  ) : (
    <span className="inline-block h-8 w-8 rounded-[6px] bg-surface-muted" />
  );
}

function SegmentButton({ segment, locked, onOpen }: { segment: DiarySegment; locked: boolean; onOpen: () => void }) {
  const low = segment.is_low_activity === true;
  const screenshots = listOf(segment.screenshots).slice(0, 3);
  const look = low ? 'border-warning/40 bg-warning/10' : 'border-[rgba(163,132,86,0.18)] bg-white/70';
  const state = locked ? 'cursor-not-allowed opacity-60' : 'hover:border-primary/70';
  return (
    <button
      type="button"
      className={`flex min-h-[92px] w-full flex-col gap-1.5 rounded-[14px] border p-2 text-right transition ${look} ${state}`}
      disabled={locked}
      onClick={locked ? undefined : onOpen}
    >
      <span className="flex w-full items-center justify-between gap-1 text-[11px]">
        <span className="text-text-muted tabular-nums">{timeRange(segment)}</span>
        <span className="font-[800] text-ink">{formatMinutes(numberOr0(segment.duration_minutes))}</span>
      </span>
      <span className="block h-1.5 w-full overflow-hidden rounded-full bg-[rgba(31,58,95,0.08)]">
        <span
          className={`block h-full rounded-full ${low ? 'bg-warning' : 'bg-primary'}`}
          style={{ width: `${activityPercent(segment)}%` }}
          data-testid="activity-bar"
        />
      </span>
      <span className="flex flex-wrap gap-1">
        <Pill>{segment.is_manual === true ? 'يدوي' : 'تلقائي'}</Pill>
        {low && <Pill tone="warning">نشاط منخفض</Pill>}
        {screenshots.length > 0 && <Pill>لقطات: {screenshots.length}</Pill>}
      </span>
      {screenshots.length > 0 && (
        <span className="flex gap-1">
          {screenshots.map((shot) => (
            <Thumbnail key={shot.id} url={shot.thumb_url} />
          ))}
        </span>
      )}
    </button>
  );
}

function DayCard({ day, onOpen }: { day: DiaryDay; onOpen: (segment: DiarySegment) => void }) {
  const segments = listOf(day.segments);
  const locked = day.locked === true;
  return (
    <section className="vlk-panel flex min-w-0 flex-col gap-2 rounded-[20px] p-2" data-day={day.date}>
      <div className="flex flex-wrap items-center justify-between gap-1">
        <h3 className="text-[12px] font-[700] text-ink">{dayTitle(day.date)}</h3>
        <span
          className={`flex-none rounded-full px-2 py-0.5 text-[10px] font-[700] ${
            locked ? 'bg-[rgba(31,58,95,0.08)] text-ink' : 'bg-success/10 text-success'
          }`}
        >
          {locked ? 'مغلق' : 'مفتوح'}
        </span>
      </div>
      <p className="text-[16px] font-[800] text-ink">{formatMinutes(numberOr0(day.total_minutes))}</p>
      {segments.length === 0 ? (
        <div className="vlk-panel-soft rounded-[14px] p-3 text-center text-[11px] text-text-muted">لا توجد شرائح</div>
      ) : (
        segments.map((segment, index) => (
          <SegmentButton
            key={segmentKey(segment, index)}
            segment={segment}
            locked={locked}
            onOpen={() => onOpen(segment)}
          />
        ))
      )}
    </section>
  );
}

function DetailRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-3 py-2.5 text-[14px]">
      <span className="text-text-muted">{label}</span>
      <span className="font-[700] text-ink">{children}</span>
    </div>
  );
}

function SegmentDetail({ segment, onClose }: { segment: DiarySegment; onClose: () => void }) {
  const preview = listOf(segment.screenshots)[0]?.thumb_url;
  return (
    // Only "×" closes it: a click on the dark layer does nothing.
    <div className="fixed inset-0 z-50 flex items-center justify-end bg-black/40 p-6">
      <div
        role="dialog"
        aria-label="تفاصيل المقطع"
        className="vlk-panel vlk-panel-over w-full max-w-[420px] rounded-[26px] p-5"
      >
        <div className="flex items-center justify-between">
          <h2 className="text-[17px] font-[800] text-ink">تفاصيل المقطع</h2>
          <button
            type="button"
            className="vlk-button-secondary flex h-9 w-9 items-center justify-center rounded-full text-[18px]"
            onClick={onClose}
          >
            ×
          </button>
        </div>
        <div className="vlk-panel-soft mt-4 flex h-[180px] items-center justify-center overflow-hidden rounded-[18px]">
          {preview ? (
            <img src={preview} alt="لقطة" className="h-full w-full object-cover" />
          ) : (
            <span className="text-[13px] text-text-muted">معاينة اللقطة</span>
          )}
        </div>
        <div className="mt-3 divide-y divide-[rgba(163,132,86,0.16)]">
          <DetailRow label="المدة">{formatMinutes(numberOr0(segment.duration_minutes))}</DetailRow>
          <DetailRow label="الفترة">
            <span className="tabular-nums">{timeRange(segment)}</span>
          </DetailRow>
          <DetailRow label="النشاط">{numberOr0(segment.activity_percent)}%</DetailRow>
          <DetailRow label="نوع الإدخال">{segment.is_manual === true ? 'يدوي' : 'تلقائي'}</DetailRow>
        </div>
        {segment.is_low_activity === true && (
          <p className="mt-3 rounded-[14px] border border-warning/30 bg-warning/10 p-3 text-small text-warning">
            تم رصد نشاط منخفض في هذا المقطع
          </p>
        )}
      </div>
    </div>
  );
}

export function WorkDiaryScreen() {
  const [weekStart, setWeekStart] = useState(() => startOfWeek(new Date()));
  const [selectedSegment, setSelectedSegment] = useState<DiarySegment | null>(null);
  const week = weekKey(weekStart);

  const contracts = useQuery(contractsQueryOptions());
  const contractId = Array.isArray(contracts.data) ? contracts.data[0]?.id : undefined;
  const hasContract = contractId !== undefined && contractId !== null;
  const diary = useQuery({ ...workDiaryQueryOptions(contractId as number, week), enabled: hasContract });

  // Pending, not loading: a first load that waits for the network is still a load.
  const waiting = contracts.isPending || (hasContract && diary.isPending);
  const days = hasContract ? diaryDays(diary.data) : [];
  const totals = weekTotals(days);

  const moveWeek = (days: number) => {
    setWeekStart((start) => addDays(start, days));
    setSelectedSegment(null);
  };

  const squareButton =
    'vlk-button-secondary flex h-10 w-10 items-center justify-center rounded-[12px] text-[20px] leading-none transition';

  return (
    <PageFrame title="سجل الساعات" subtitle="شبكة أسبوعية مع شرائح 10 دقائق ولقطات الشاشة." widthClass="max-w-[1100px]">
      <div className="flex flex-col gap-4" data-screen="diary">
        <div className="vlk-panel flex flex-wrap items-center justify-between gap-3 rounded-[22px] p-3">
          <div className="flex items-center gap-3">
            <div className="flex gap-2">
              <button type="button" aria-label="الأسبوع السابق" className={squareButton} onClick={() => moveWeek(-7)}>
                ‹
              </button>
              <button type="button" aria-label="الأسبوع التالي" className={squareButton} onClick={() => moveWeek(7)}>
                ›
              </button>
            </div>
            <span className="text-[15px] font-[700] text-ink" data-testid="week-label">
              {weekLabel(weekStart)}
            </span>
          </div>
          <div className="flex flex-wrap items-center gap-2 text-small font-[700]">
            <span className="vlk-panel-soft rounded-full px-3 py-1 text-ink">
              إجمالي: {formatMinutes(totals.weekTotal)}
            </span>
            <span className="rounded-full border border-warning/30 bg-warning/10 px-3 py-1 text-warning">
              نشاط منخفض: {formatMinutes(totals.lowActivityTotal)}
            </span>
            {totals.manualTotal > 0 && (
              <span className="rounded-full bg-primary/10 px-3 py-1 text-primary">
                وقت يدوي: {formatMinutes(totals.manualTotal)}
              </span>
            )}
          </div>
        </div>

        {waiting && <p className="px-1 text-[14px] text-text-muted">جاري تحميل دفتر العمل...</p>}
        {hasContract && diary.isError && (
          <p role="alert" className="whitespace-pre-line px-1 text-[14px] text-danger">
            {diary.error?.message || DIARY_FAILED_TEXT}
          </p>
        )}

        <div className="grid grid-cols-7 gap-2">
          {days.map((day, index) => (
            <DayCard key={day.date ?? index} day={day} onOpen={setSelectedSegment} />
          ))}
        </div>
      </div>

      {selectedSegment && <SegmentDetail segment={selectedSegment} onClose={() => setSelectedSegment(null)} />}
    </PageFrame>
  );
}
