// The about and updates screen: installed and announced versions, release notes, and inside the desktop
// shell the updater's check, the install with its progress, and the restart.
import { useQuery } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { versionQueryOptions } from '../../lib/api/version';
import { APP_VERSION } from '../../lib/app-version';
import { appImageUrl } from '../../lib/app-image';
import { check, type DownloadEvent, isDesktopShell, relaunch, type Update } from '../../lib/shell';
import { badgeText, installPercent, type UpdateStatus } from './update-progress';

const IDLE_MESSAGE = 'سيتم فحص التحديثات من المخزن الرسمي لهذا التطبيق.';
const NOTICE_TEXT = 'يوجد تحديث أحدث منشور. إذا لم يظهر زر التثبيت المباشر، تحقق من ملف `latest.json` على الخادم.';

/** The bridge rejects with plain texts; only a real error object carries a message worth showing. */
function messageOf(failure: unknown, fallback: string): string {
  return failure instanceof Error ? failure.message : fallback;
}

export function AboutScreen() {
  const version = useQuery(versionQueryOptions());
  const [updateStatus, setUpdateStatus] = useState<UpdateStatus>('idle');
  const [updateMessage, setUpdateMessage] = useState<string | null>(null);
  const [pendingUpdate, setPendingUpdate] = useState<Update | null>(null);
  const [receivedBytes, setReceivedBytes] = useState(0);
  const [totalBytes, setTotalBytes] = useState(0);

  useEffect(() => {
    if (!isDesktopShell()) return;
    let mounted = true;
    // The shell keeps the update (and a package downloaded for it) until the page lets go of it.
    let held: Update | null = null;
    const release = (update: Update | null) => void update?.close().catch(() => undefined);
    setUpdateStatus('checking');
    setUpdateMessage('جارٍ فحص التحديثات المباشرة...');
    check().then(
      (update) => {
        if (!mounted) return release(update);
        held = update;
        setPendingUpdate(update);
        if (update) {
          setUpdateMessage('يوجد تحديث جاهز ويمكن تنزيله وتثبيته من داخل التطبيق.');
          setUpdateStatus('available');
        } else {
          setUpdateMessage('هذا الجهاز يعمل على آخر إصدار منشور حالياً.');
          setUpdateStatus('none');
        }
      },
      (failure: unknown) => {
        if (!mounted) return;
        setUpdateStatus('error');
        setUpdateMessage(messageOf(failure, 'تعذر فحص التحديثات المباشرة.'));
      },
    );
    return () => {
      mounted = false;
      release(held);
    };
  }, []);

  const onDownloadEvent = (event: DownloadEvent) => {
    switch (event.event) {
      case 'Started':
        setTotalBytes(event.data?.contentLength ?? 0);
        setReceivedBytes(0);
        break;
      case 'Progress':
        setReceivedBytes((received) => received + (event.data?.chunkLength ?? 0));
        break;
      case 'Finished':
        setUpdateMessage('اكتمل تنزيل التحديث. سيعاد تشغيل التطبيق الآن.');
        break;
    }
  };

  const install = async () => {
    if (!pendingUpdate) return;
    setUpdateStatus('installing');
    setUpdateMessage('جارٍ تنزيل التحديث وتثبيته...');
    setReceivedBytes(0);
    setTotalBytes(0);
    try {
      await pendingUpdate.downloadAndInstall(onDownloadEvent);
      await relaunch();
    } catch (failure) {
      setUpdateStatus('error');
      setUpdateMessage(messageOf(failure, 'فشل تثبيت التحديث.'));
    }
  };

  const record = version.data;
  const latestVersion = String(record?.latest_version ?? APP_VERSION);
  const latestBuild = String(record?.latest_build ?? APP_VERSION);
  const releaseNotes = record?.release_notes ?? '';
  const availableVersion = pendingUpdate?.version ?? null;
  const percent = installPercent(receivedBytes, totalBytes);
  // Any difference counts, an older announced version included.
  const hasNewerVersion = updateStatus === 'available' || latestVersion !== APP_VERSION;

  return (
    <main className="vlk-app-bg flex items-center justify-center px-4 py-8 text-ink" data-screen="about">
      <section className="vlk-panel w-full max-w-[620px] rounded-[28px] p-8 text-center">
        <span className="vlk-logo-chip !h-20 !w-20">
          <img src={appImageUrl} alt="Velkor" className="h-12 w-12" />
        </span>
        <div className="mt-5">
          <span className="vlk-kicker">الهوية والإصدار</span>
        </div>
        <h1 className="mt-4 text-[28px] font-[800] text-primary">Velkor Tracker</h1>
        <p className="mt-2 text-[14px] leading-7 text-text-muted">
          تطبيق فيلكور المكتبي لمتابعة الوقت واللقطات وربط العقود النشطة مع المنصة.
        </p>

        <div className="mt-6 grid gap-3 sm:grid-cols-3">
          <VersionTile caption="الإصدار المثبت" value={APP_VERSION} />
          <VersionTile caption="آخر إصدار متاح" value={availableVersion ?? latestVersion} />
          <VersionTile caption="رقم البناء" value={latestBuild} />
        </div>

        <div className="mt-6 rounded-[18px] border border-primary/25 bg-primary/10 p-5 text-right">
          <div className="flex items-start justify-between gap-4">
            <div>
              <h2 className="text-[16px] font-[800]">التحديثات المباشرة</h2>
              <p className="mt-1 text-[13px] leading-6 text-text-muted" data-testid="update-message">
                {updateMessage ?? IDLE_MESSAGE}
              </p>
            </div>
            <span
              className="shrink-0 rounded-full bg-primary/20 px-3 py-1 text-[12px] font-[800] text-primary tabular-nums"
              data-testid="update-badge"
            >
              {badgeText(updateStatus, percent)}
            </span>
          </div>

          {updateStatus === 'available' && (
            <button
              type="button"
              className="vlk-button-primary mt-4 rounded-[12px] px-5 py-2.5 text-[14px] font-[700]"
              onClick={install}
            >
              تنزيل التحديث وتثبيته
            </button>
          )}

          {updateStatus === 'installing' && (
            <div className="mt-4">
              <div
                className="h-2 w-full overflow-hidden rounded-full bg-primary/20"
                role="progressbar"
                aria-valuenow={percent}
              >
                <div className="h-full rounded-full bg-primary transition-all" style={{ width: `${percent}%` }} />
              </div>
              <p className="mt-2 text-[12px] text-text-muted">
                {percent > 0 ? `تم تنزيل ${percent}% من الحزمة.` : 'يتم تجهيز الحزمة الآن.'}
              </p>
            </div>
          )}
        </div>

        {releaseNotes !== '' && (
          <div className="vlk-panel-soft mt-4 whitespace-pre-wrap rounded-[16px] p-4 text-right text-[13px] leading-6">
            {releaseNotes}
          </div>
        )}

        {version.isError && (
          <div className="mt-4 rounded-[14px] border border-red-200 bg-red-50 p-3 text-[13px] text-red-600">
            {`تعذر تحميل معلومات الإصدار: ${version.error.message}`}
          </div>
        )}

        {version.isPending && <p className="mt-4 text-[13px] text-text-muted">جارٍ تحميل معلومات الإصدار...</p>}

        {hasNewerVersion && updateStatus !== 'available' && (
          <p className="mt-4 text-[13px] font-[700] text-primary">{NOTICE_TEXT}</p>
        )}
      </section>
    </main>
  );
}

function VersionTile({ caption, value }: { caption: string; value: string }) {
  return (
    <div className="vlk-panel-soft rounded-[16px] px-4 py-3">
      <p className="text-[12px] text-text-muted">{caption}</p>
      <p className="mt-1 text-[18px] font-[800] tabular-nums" dir="ltr">
        {value}
      </p>
    </div>
  );
}
