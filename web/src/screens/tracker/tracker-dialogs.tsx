// The tracker screen's three dialogs: manual time, forced update and dead letters. Each is open while
// its flag is set, independently of the others; only their own buttons close them.
import type { ReactNode } from 'react';
import { openUpdatesWindow } from '../../app/windows';
import { dayjs } from '../../lib/dates';
import type { ScreenshotRow, SegmentRow } from '../../lib/native';

export interface TrackerDialogsProps {
  showManualModal: boolean;
  onCloseManualModal: () => void;
  manualDuration: number;
  onManualDurationChange: (minutes: number) => void;
  manualNote: string;
  onManualNoteChange: (note: string) => void;
  forceUpdate: boolean;
  onDismissForceUpdate: () => void;
  showDeadLetterModal: boolean;
  onCloseDeadLetterModal: () => void;
  deadSegments: SegmentRow[];
  deadScreenshots: ScreenshotRow[];
  onClearDeadLetterQueue: () => void;
}

export function TrackerDialogs(props: TrackerDialogsProps) {
  return (
    <>
      {props.showManualModal && <ManualTimeDialog {...props} />}
      {props.forceUpdate && <ForcedUpdateDialog onDismiss={props.onDismissForceUpdate} />}
      {props.showDeadLetterModal && <DeadLetterDialog {...props} />}
    </>
  );
}

/** A dark layer over the whole window; clicks on it and the Escape key do nothing. */
function Overlay({ label, width, children }: { label: string; width: string; children: ReactNode }) {
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-4">
      <section
        role="dialog"
        aria-modal="true"
        aria-label={label}
        className={`vlk-panel vlk-panel-over w-full ${width} rounded-[28px]`}
      >
        {children}
      </section>
    </div>
  );
}

function CloseButton({ onClick }: { onClick: () => void }) {
  return (
    <button
      type="button"
      aria-label="إغلاق"
      onClick={onClick}
      className="vlk-button-secondary flex h-9 w-9 items-center justify-center rounded-full text-[14px]"
    >
      ✕
    </button>
  );
}

/** The number the duration field holds; an empty field is 0. */
export function minutesFromField(text: string): number {
  return text.trim() === '' ? 0 : Number(text);
}

export function canSubmitManualTime(minutes: number): boolean {
  return Number.isFinite(minutes) && minutes >= 1;
}

function ManualTimeDialog({
  onCloseManualModal,
  manualDuration,
  onManualDurationChange,
  manualNote,
  onManualNoteChange,
}: TrackerDialogsProps) {
  return (
    <Overlay label="إضافة وقت يدوي" width="max-w-[380px]">
      <div className="space-y-4 p-6">
        <div className="flex items-center justify-between gap-3">
          <h2 className="text-[18px] font-[800]">إضافة وقت يدوي</h2>
          <CloseButton onClick={onCloseManualModal} />
        </div>
        <p className="text-[13px] leading-6 text-text-muted">
          أدخل مدة الوقت (بالدقائق) وملاحظة موجزة. سيتم إرسالها للمراجعة حسب سياسة العقد.
        </p>
        <label className="block space-y-1">
          <span className="text-[13px] font-[700]">المدة (دقائق)</span>
          <input
            type="number"
            min={1}
            className="vlk-input w-full rounded-[14px] px-3 py-2"
            value={Number.isNaN(manualDuration) ? '' : manualDuration}
            placeholder="مثال: 30"
            onChange={(event) => onManualDurationChange(minutesFromField(event.target.value))}
          />
        </label>
        <label className="block space-y-1">
          <span className="text-[13px] font-[700]">نبذة</span>
          <textarea
            rows={3}
            className="vlk-input w-full resize-none rounded-[14px] px-3 py-2"
            value={manualNote}
            placeholder="ماذا أنجزت؟"
            onChange={(event) => onManualNoteChange(event.target.value)}
          />
        </label>
        <div className="flex items-center justify-end gap-2">
          <button
            type="button"
            className="vlk-button-secondary rounded-full px-4 py-2 text-[14px]"
            onClick={onCloseManualModal}
          >
            إلغاء
          </button>
          {/* No operation of the service takes manual time yet, so submitting does nothing. */}
          <button
            type="button"
            className="vlk-button-primary rounded-full px-4 py-2 text-[14px] font-[700] disabled:cursor-not-allowed disabled:opacity-60"
            disabled={!canSubmitManualTime(manualDuration)}
          >
            إرسال للمراجعة
          </button>
        </div>
      </div>
    </Overlay>
  );
}

function ForcedUpdateDialog({ onDismiss }: { onDismiss: () => void }) {
  const openUpdates = () => {
    openUpdatesWindow().catch((error: unknown) => console.error('updates window failed', error));
  };
  return (
    <Overlay label="تحديث مطلوب" width="max-w-[380px]">
      <div className="space-y-4 p-6 text-center">
        <h2 className="text-[18px] font-[800]">تحديث مطلوب</h2>
        <p className="text-[14px] leading-6 text-text-muted">
          يتطلب الاستمرار تثبيت التحديث الأخير. أوقف التتبع وقم بالتحديث من نافذة التحديثات.
        </p>
        <div className="flex items-center justify-center gap-2">
          <button
            type="button"
            className="vlk-button-primary rounded-full px-4 py-2 text-[14px] font-[700]"
            onClick={openUpdates}
          >
            فتح التحديثات
          </button>
          <button type="button" className="vlk-button-secondary rounded-full px-4 py-2 text-[14px]" onClick={onDismiss}>
            لاحقاً
          </button>
        </div>
      </div>
    </Overlay>
  );
}

/** The file's name after its last "/", or the whole path (Windows paths hold none). */
export function fileLabel(path: string): string {
  if (!path) return 'ملف مفقود';
  return `ملف: ${path.slice(path.lastIndexOf('/') + 1)}`;
}

const shortId = (uuid: string) => `${uuid.slice(0, 8)}...`;
const localMinute = (time: string) => dayjs(time).format('YYYY-MM-DD HH:mm');

function DeadLetterDialog({
  onCloseDeadLetterModal,
  deadSegments,
  deadScreenshots,
  onClearDeadLetterQueue,
}: TrackerDialogsProps) {
  return (
    <Overlay label="العناصر الفاشلة (Dead Letter Queue)" width="max-w-[520px] max-h-[80vh] overflow-y-auto">
      <div className="sticky top-0 z-20 flex items-center justify-between gap-3 border-b border-border bg-[#fffdf8f2] px-6 py-4 backdrop-blur">
        <h2 className="text-[17px] font-[800]">العناصر الفاشلة (Dead Letter Queue)</h2>
        <CloseButton onClick={onCloseDeadLetterModal} />
      </div>
      <div className="space-y-4 p-6">
        <p className="text-[13px] leading-6 text-text-muted">
          هذه العناصر فشل رفعها بعد عدة محاولات. قد تكون بسبب مشاكل في الشبكة، ملفات تالفة، أو خطأ في الخادم.
        </p>
        {deadSegments.length > 0 && (
          <div className="space-y-2">
            <h3 className="text-[14px] font-[700] text-danger">شرائح الوقت ({deadSegments.length})</h3>
            {deadSegments.map((row) => (
              <div
                key={row.local_uuid}
                className="rounded-[14px] border border-danger/30 bg-danger/5 px-3 py-2 text-[11px] leading-5"
              >
                <div className="font-[700] text-danger">{shortId(row.local_uuid)}</div>
                <div>
                  {localMinute(row.started_at)} ({row.duration_seconds}ث)
                </div>
                <div>محاولات: {row.attempts}</div>
              </div>
            ))}
          </div>
        )}
        {deadScreenshots.length > 0 && (
          <div className="space-y-2">
            <h3 className="text-[14px] font-[700]">لقطات الشاشة ({deadScreenshots.length})</h3>
            {deadScreenshots.map((row) => (
              <div
                key={row.local_uuid}
                className="rounded-[14px] border border-danger/30 bg-danger/5 px-3 py-2 text-[11px] leading-5"
              >
                <div className="font-[700]">{shortId(row.local_uuid)}</div>
                <div>{localMinute(row.captured_at)}</div>
                <div>محاولات: {row.attempts}</div>
                <div className="truncate">{fileLabel(row.file_path)}</div>
              </div>
            ))}
          </div>
        )}
        <div className="flex items-center justify-end gap-2 border-t border-border pt-4">
          <button
            type="button"
            className="vlk-button-secondary rounded-full px-4 py-2 text-[14px]"
            onClick={onClearDeadLetterQueue}
          >
            حذف الكل
          </button>
          <button
            type="button"
            className="vlk-button-primary rounded-full px-4 py-2 text-[14px] font-[700]"
            onClick={onCloseDeadLetterModal}
          >
            إغلاق
          </button>
        </div>
      </div>
    </Overlay>
  );
}
