// The tracking view of the selected contract: the session's figures, the last screenshot, today's
// segments, the task, the session clock with the start and stop button, and the support links.
import { openDiaryWindow, openSettingsWindow } from '../../app/windows';
import type { Contract } from '../../lib/api/types';
import { formatClock } from '../../lib/dates';
import { BackIcon, Bar, Notice, openServicePage, Pill } from './dashboard-parts';
import { LiveBar, LiveText } from './live-value';
import { contractTitle } from './tracker-values';
import type { TrackerViewModel } from './use-tracker-state';

const logged = (what: string) => (error: unknown) => console.error(what, error);
const openDiary = () => void openDiaryWindow().catch(logged('diary window failed'));
export const openSettings = () => void openSettingsWindow().catch(logged('settings window failed'));

export function TrackingView({ model, contract }: { model: TrackerViewModel; contract: Contract }) {
  const tracked = model.trackedContract;
  const running = tracked?.id === contract.id;
  return (
    <div className="grid gap-6 lg:grid-cols-[minmax(0,1fr)_360px]">
      <section className="min-w-0 space-y-5">
        <SessionHead model={model} contract={contract} running={running} />
        {tracked && !running && (
          <Notice tone="warning">
            <strong className="block font-[800]">التتبع نشط لعقد آخر</strong>
            <span>الجلسة الحالية لعقد &quot;{contractTitle(tracked)}&quot;. أوقفها قبل بدء هذا العقد.</span>{' '}
            <button
              type="button"
              className="font-[700] underline underline-offset-4"
              onClick={() => model.setSelectedContractId(tracked.id)}
            >
              عرض الجلسة
            </button>
          </Notice>
        )}
        {model.blockReason && <Notice tone="danger">{model.blockReason}</Notice>}
        {!model.isOnline && (
          <Notice tone="warning">
            <strong className="block font-[800]">وضع عدم الاتصال</strong>
            <span>
              سيتم حفظ اللقطات محلياً ورفعها عند عودة الاتصال ({model.pendingSegments.length} شرائح،{' '}
              {model.pendingScreenshots.length} لقطة)
            </span>
          </Notice>
        )}
        {model.hasDeadItems && (
          <Notice tone="danger">
            <strong className="block font-[800]">بعض العناصر توقفت بعد عدة محاولات</strong>
            <span>
              {model.deadSegments.length} شرائح و {model.deadScreenshots.length} لقطة تحتاج مراجعة
            </span>{' '}
            <button
              type="button"
              className="font-[700] underline underline-offset-4"
              onClick={() => model.setShowDeadLetterModal(true)}
            >
              عرض التفاصيل
            </button>
          </Notice>
        )}
        <div className="grid gap-4 md:grid-cols-3">
          <div className="vlk-panel-soft rounded-card p-4">
            <p className="text-[12px] text-text-muted">منجز اليوم</p>
            <p className="mt-2 text-[22px] font-[800] tabular-nums">{model.formatMinutesPretty(model.todayMinutes)}</p>
          </div>
          <div className="vlk-panel-soft rounded-card p-4">
            <p className="text-[12px] text-text-muted">هذا الأسبوع</p>
            <p className="mt-2 text-[18px] font-[800] tabular-nums">
              {model.formatMinutesPretty(model.weeklyUsed)} / {model.formatMinutesPretty(model.weeklyTotal)}
            </p>
            <div className="mt-3">
              <Bar percent={model.weeklyPercent} />
            </div>
          </div>
          <div className="vlk-panel-soft rounded-card p-4">
            <p className="text-[12px] text-text-muted">مستوى النشاط</p>
            <p className="mt-2 text-[22px] font-[800] tabular-nums">{model.liveActivityPercent}%</p>
            <p className="mt-1 text-[11px] text-text-muted">آخر تحديث للمؤشر</p>
          </div>
        </div>
        <div className="grid gap-5 xl:grid-cols-[minmax(0,1fr)_320px]">
          <div className="min-w-0 space-y-5">
            <LastScreenshot model={model} />
            <RecentSegments model={model} />
          </div>
          <div className="space-y-5">
            <TaskPanel model={model} />
            <SessionFigures model={model} />
          </div>
        </div>
      </section>
      <aside className="space-y-5">
        <LivePanel model={model} running={running} />
        <SupportPanel online={model.isOnline} />
      </aside>
    </div>
  );
}

function SessionHead({ model, contract, running }: { model: TrackerViewModel; contract: Contract; running: boolean }) {
  return (
    <div className="vlk-panel flex flex-wrap items-center justify-between gap-4 rounded-panel p-5">
      <div className="flex min-w-0 items-center gap-4">
        <button
          type="button"
          aria-label="عودة إلى قائمة العقود"
          title="عودة إلى قائمة العقود"
          onClick={() => model.setSelectedContractId(null)}
          className="vlk-button-secondary flex h-11 w-11 items-center justify-center rounded-full"
        >
          <BackIcon />
        </button>
        <div className="min-w-0 space-y-1">
          <span className="vlk-kicker">جلسة العمل</span>
          <h2 className="truncate text-[24px] font-[800]">{contract.project_title}</h2>
          <p className="text-[14px] font-[600] text-primary">{contract.client_name}</p>
        </div>
      </div>
      <div className="flex flex-wrap items-center gap-2">
        {running ? <Pill tone="success">التتبع نشط</Pill> : <Pill tone="muted">جاهز للبدء</Pill>}
        {contract.allow_manual_time === true ? (
          <Pill tone="primary">وقت يدوي متاح</Pill>
        ) : (
          <Pill tone="warning">وقت يدوي مقيد</Pill>
        )}
      </div>
    </div>
  );
}

function LastScreenshot({ model }: { model: TrackerViewModel }) {
  const { localScreenshotPreview: preview, latestScreenshot: latest } = model;
  const image = preview
    ? { src: preview, alt: 'Latest capture (local)' }
    : latest?.thumb_url
      ? { src: latest.thumb_url, alt: 'Latest capture' }
      : null;
  const caption = latest?.captured_at ? formatClock(latest.captured_at) : model.lastCaptureLabel;
  const permission = model.screenPermission;
  return (
    <div className="vlk-panel rounded-panel p-5">
      <div className="flex flex-wrap items-start justify-between gap-3">
        <div>
          <h3 className="text-[17px] font-[800]">آخر لقطة شاشة</h3>
          <p className="mt-1 text-[12px] text-text-muted">آخر لقطة محفوظة من الجلسة الحالية أو من سجل العقد.</p>
        </div>
        <Pill tone="muted">{model.lastCaptureLabel}</Pill>
      </div>
      <div className="relative mt-4 h-[280px] overflow-hidden rounded-[22px] border border-border bg-surface-muted">
        {image ? (
          <>
            <img src={image.src} alt={image.alt} className="h-full w-full object-cover" />
            <span className="absolute bottom-3 left-3 rounded-full bg-black/60 px-2.5 py-1 text-[11px] font-[700] text-white tabular-nums">
              {caption}
            </span>
          </>
        ) : (
          <div className="vlk-dot-grid flex h-full flex-col items-center justify-center gap-2 px-6 text-center">
            <span className="text-[34px] text-primary" aria-hidden="true">
              ⌁
            </span>
            <p className="text-[15px] font-[700]">لا توجد لقطات بعد</p>
            <p className="text-[12px] text-text-muted">
              عند بدء التتبع ستظهر أول لقطة هنا مع وقت الالتقاط وحالة الرفع.
            </p>
          </div>
        )}
      </div>
      {(model.captureError || permission?.granted === false) && (
        <div className="mt-3 space-y-2">
          {model.captureError && <Notice tone="danger">{model.captureError}</Notice>}
          {permission?.granted === false && (
            <Notice tone="danger">
              يلزم منح صلاحية "تسجيل الشاشة" من إعدادات النظام ({permission.platform}) قبل التقاط اللقطات.
            </Notice>
          )}
        </div>
      )}
    </div>
  );
}

function RecentSegments({ model }: { model: TrackerViewModel }) {
  return (
    <div className="vlk-panel rounded-panel p-5">
      <div className="flex items-center justify-between gap-3">
        <h3 className="text-[17px] font-[800]">آخر الشرائح المسجلة</h3>
        <button type="button" className="vlk-button-secondary rounded-full px-3 py-1.5 text-[12px]" onClick={openDiary}>
          فتح سجل الساعات
        </button>
      </div>
      <div className="mt-4 space-y-2">
        {model.recentSegments.length === 0 ? (
          <p className="text-[13px] text-text-muted">لا توجد شرائح مسجلة لهذا اليوم بعد.</p>
        ) : (
          model.recentSegments.map((segment) => (
            <div
              key={segment.local_uuid ?? segment.id}
              className="vlk-panel-soft flex flex-wrap items-center justify-between gap-2 rounded-[18px] px-4 py-3"
            >
              <div>
                <p className="text-[14px] font-[700] tabular-nums">{segment.range || 'شريحة جديدة'}</p>
                <p className="text-[12px] text-text-muted">{segment.durationLabel}</p>
              </div>
              <div className="flex flex-wrap gap-1.5">
                <Pill tone="primary">نشاط {segment.activity_percent ?? 0}%</Pill>
                {segment.is_manual && <Pill tone="muted">يدوي</Pill>}
                {segment.is_low_activity && <Pill tone="warning">نشاط منخفض</Pill>}
              </div>
            </div>
          ))
        )}
      </div>
    </div>
  );
}

function TaskPanel({ model }: { model: TrackerViewModel }) {
  return (
    <div className="vlk-panel space-y-3 rounded-panel p-5">
      <h3 className="text-[17px] font-[800]">نبذة العمل الحالية</h3>
      <input
        type="text"
        className="vlk-input w-full rounded-[16px] px-4 py-2.5 text-[14px]"
        placeholder="بماذا تعمل الآن؟"
        value={model.taskName}
        onChange={(event) => model.setTaskName(event.target.value)}
      />
      <div className="flex flex-wrap gap-2">
        <button type="button" className="vlk-button-secondary rounded-full px-3 py-2 text-[13px]" onClick={openDiary}>
          عرض سجل الساعات
        </button>
        <button
          type="button"
          className="vlk-button-secondary rounded-full px-3 py-2 text-[13px] disabled:cursor-not-allowed disabled:opacity-60"
          disabled={model.fundsBlocked}
          onClick={() => model.setShowManualModal(true)}
        >
          إضافة وقت يدوي
        </button>
      </div>
    </div>
  );
}

function SessionFigures({ model }: { model: TrackerViewModel }) {
  const line = 'flex items-center justify-between gap-3 py-2 text-[13px]';
  return (
    <div className="vlk-panel rounded-panel p-5">
      <h3 className="text-[17px] font-[800]">مؤشرات الجلسة</h3>
      <div className="mt-2 divide-y">
        <div className={line}>
          <span className="text-text-muted">آخر لقطة</span>
          <span className="font-[700] tabular-nums">{model.lastCaptureLabel}</span>
        </div>
        <div className={line}>
          <span className="text-text-muted">الالتقاط التالي</span>
          <span className="font-[700] tabular-nums">
            <LiveText read={model.nextCaptureLabel} />
          </span>
        </div>
        <div className={line}>
          <span className="text-text-muted">الرفع الحالي</span>
          {model.capturePending ? (
            <span className="font-[700] text-warning">قيد التنفيذ</span>
          ) : (
            <span className="font-[700] text-success">جاهز</span>
          )}
        </div>
      </div>
    </div>
  );
}

function LivePanel({ model, running }: { model: TrackerViewModel; running: boolean }) {
  return (
    <div className="vlk-panel space-y-5 rounded-panel p-6">
      <div className="flex">
        <span className="vlk-kicker">الحالة المباشرة</span>
      </div>
      <div className="vlk-live-band space-y-5">
        <div>
          <p className="text-[34px] font-[800] leading-none tabular-nums" data-role="session-clock">
            <LiveText read={model.timerHrsMins} />
          </p>
          <p className="mt-2 text-[12px] text-text-muted">مدة الجلسة الحالية</p>
        </div>
        <div className="space-y-2">
          <div className="flex items-center justify-between text-[13px]">
            <span className="text-text-muted">تقدم دورة الالتقاط</span>
            <span className="font-[700] tabular-nums">
              <LiveText read={() => `${model.nextCapturePercent()}%`} />
            </span>
          </div>
          <LiveBar read={model.nextCapturePercent} />
          <p className="text-[12px] text-text-muted">
            اللقطة التالية بعد <LiveText read={model.nextCaptureLabel} />
          </p>
        </div>
      </div>
      <div className="space-y-5">
        <button
          type="button"
          className="vlk-button-primary h-[52px] w-full rounded-[18px] text-[16px] font-[800] disabled:cursor-not-allowed disabled:opacity-60"
          title={running ? 'إيقاف الجلسة' : 'بدء التتبع'}
          disabled={model.startStopDisabled}
          onClick={model.handlePrimaryControl}
        >
          {running ? 'إيقاف التتبع الآن' : 'بدء التتبع'}
        </button>
        <div className="flex items-center justify-between gap-3 border-t border-border pt-4 text-[13px]">
          <div>
            <p className="text-text-muted">حالة العقد</p>
            <p className="font-[700]">{model.fundsBlocked ? 'محجوب بسبب الرصيد' : 'جاهز للعمل'}</p>
          </div>
          {running ? <Pill tone="success">نشط</Pill> : <Pill tone="muted">خامل</Pill>}
        </div>
      </div>
    </div>
  );
}

function SupportPanel({ online }: { online: boolean }) {
  return (
    <div className="vlk-panel space-y-3 rounded-panel p-6">
      <div className="flex items-center justify-between gap-3">
        <h3 className="text-[17px] font-[800]">دعم ومزامنة</h3>
        {online ? <Pill tone="success">متصل</Pill> : <Pill tone="warning">غير متصل</Pill>}
      </div>
      <p className="text-[13px] leading-6 text-text-muted">
        سيتم مزامنة الساعات واللقطات تلقائياً مع مساحة العمل المرتبطة بهذا العقد.
      </p>
      <p className="text-[13px] leading-6 text-text-muted">
        إذا تعذر الرفع، يحتفظ التطبيق بالعناصر محلياً ويحاول الإرسال مرة أخرى عند عودة الاتصال.
      </p>
      <div className="flex flex-wrap gap-2">
        <button
          type="button"
          className="vlk-button-secondary rounded-full px-3 py-2 text-[13px]"
          onClick={openSettings}
        >
          فتح الإعدادات
        </button>
        <button
          type="button"
          className="vlk-button-secondary rounded-full px-3 py-2 text-[13px]"
          onClick={() => openServicePage('/messages')}
        >
          فتح الرسائل
        </button>
      </div>
    </div>
  );
}
