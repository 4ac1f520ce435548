// The screen of the route /tracker: pick a contract, start and stop a work session, and follow its
// captures, uploads and queue. All state lives in `useTrackerState` for as long as the screen does.
import { useState } from 'react';
import { useSearchParams } from 'react-router';
import { APP_VERSION } from '../../lib/app-version';
import { appImageUrl } from '../../lib/app-image';
import { ContractList } from './contract-list';
import { GearIcon, MessageIcon, openServicePage, Pill, SearchIcon } from './dashboard-parts';
import { TrackerDialogs } from './tracker-dialogs';
import type { TrackerEnv } from './tracker-env';
import { openSettings, TrackingView } from './tracking-view';
import { contractTitle } from './tracker-values';
import { contractIdFromQuery, useTrackerState, type TrackerViewModel } from './use-tracker-state';

export const CONTRACTS_FAILED_TEXT = 'تعذر تحميل العقود';

export function TrackerScreen({ env }: { env?: Partial<TrackerEnv> }) {
  const [searchParams] = useSearchParams();
  const [initialContractId] = useState(() => contractIdFromQuery(searchParams.get('contractId')));
  const model = useTrackerState({ initialContractId, env });

  return (
    <main className="vlk-app-bg" data-screen="tracker">
      <div className="mx-auto flex min-h-screen max-w-[1320px] flex-col gap-6 px-5 py-6">
        <Header model={model} />
        <Figures model={model} />
        <div className="flex-1">
          <MainArea model={model} />
        </div>
        <Footer name={model.user?.name} />
      </div>
      <TrackerDialogs
        showManualModal={model.showManualModal}
        onCloseManualModal={() => model.setShowManualModal(false)}
        manualDuration={model.manualDuration}
        onManualDurationChange={model.setManualDuration}
        manualNote={model.manualNote}
        onManualNoteChange={model.setManualNote}
        forceUpdate={model.forceUpdate}
        onDismissForceUpdate={() => model.setForceUpdate(false)}
        showDeadLetterModal={model.showDeadLetterModal}
        onCloseDeadLetterModal={() => model.setShowDeadLetterModal(false)}
        deadSegments={model.deadSegments}
        deadScreenshots={model.deadScreenshots}
        onClearDeadLetterQueue={() => void model.clearDeadLetterQueue()}
      />
    </main>
  );
}

function Header({ model }: { model: TrackerViewModel }) {
  const selectFirstMatch = () => {
    const first = model.filteredContracts[0];
    if (first) model.setSelectedContractId(first.id);
  };
  return (
    <header className="vlk-panel flex flex-wrap items-center justify-between gap-5 rounded-panel p-5">
      <div className="flex min-w-0 items-center gap-4">
        <span className="vlk-logo-chip shrink-0">
          <img src={appImageUrl} alt="Velkor" className="h-10 w-10" />
        </span>
        <div className="min-w-0 space-y-1">
          <div className="flex flex-wrap items-center gap-2">
            <span className="vlk-kicker">لوحة التتبع</span>
            {model.hasRemoteUpdate && <Pill tone="primary">تحديث متاح</Pill>}
            {model.trackedContract && <Pill tone="success">التتبع نشط: {contractTitle(model.trackedContract)}</Pill>}
          </div>
          <h1 className="text-[24px] font-[800]">Velkor Tracker</h1>
          <p className="text-[13px] text-text-muted">واجهة أوضح لإدارة الجلسات، اللقطات، وسجل الساعات بهوية فيلكور.</p>
        </div>
      </div>
      <div className="flex flex-wrap items-center gap-3">
        <label className="relative block">
          <span className="pointer-events-none absolute right-3 top-1/2 -translate-y-1/2 text-text-muted">
            <SearchIcon />
          </span>
          <input
            type="search"
            className="vlk-input h-11 w-72 rounded-full pl-4 pr-10 text-[14px]"
            placeholder="ابحث عن العقود أو العملاء"
            value={model.search}
            onChange={(event) => model.setSearch(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === 'Enter') selectFirstMatch();
            }}
          />
        </label>
        <button
          type="button"
          className="vlk-button-secondary h-11 rounded-full px-4 text-[14px] font-[700]"
          aria-label="تحديث العقود"
          title="تحديث العقود"
          onClick={() => window.location.reload()}
        >
          تحديث البيانات
        </button>
      </div>
    </header>
  );
}

function Figures({ model }: { model: TrackerViewModel }) {
  const card = 'vlk-panel-soft rounded-card p-4';
  const caption = 'text-[12px] text-text-muted';
  const value = 'mt-2 text-[18px] font-[800] tabular-nums';
  return (
    <div className="grid gap-4 md:grid-cols-2 xl:grid-cols-4">
      <div className={card}>
        <p className={caption}>العقود المحملة</p>
        <p className={value}>{model.contracts?.length ?? 0}</p>
      </div>
      <div className={card}>
        <p className={caption}>اتصال ومزامنة</p>
        {model.isOnline ? (
          <p className={`${value} text-success`}>متصل الآن</p>
        ) : (
          <p className={`${value} text-warning`}>غير متصل</p>
        )}
      </div>
      <div className={card}>
        <p className={caption}>عناصر بانتظار الرفع</p>
        <p className={value}>
          {model.pendingSegments.length} شرائح · {model.pendingScreenshots.length} لقطات
        </p>
      </div>
      <div className={card}>
        <p className={caption}>الإصدار المثبت</p>
        <p className={`${value} text-primary`}>{APP_VERSION}</p>
      </div>
    </div>
  );
}

function MainArea({ model }: { model: TrackerViewModel }) {
  if (model.isLoading) {
    return (
      <section className="vlk-panel flex flex-col items-center justify-center gap-4 rounded-panel p-10">
        <div className="flex flex-col items-center gap-4 self-stretch">
          <span className="vlk-logo-chip">
            <img src={appImageUrl} alt="Velkor" className="h-10 w-10" />
          </span>
          <p className="text-[15px] font-[700]">جاري تحميل التطبيق...</p>
        </div>
        <div className="flex justify-center self-stretch">
          <span
            className="h-8 w-8 animate-[spin_0.6s_linear_infinite] rounded-full border-2 border-primary border-t-transparent"
            aria-hidden="true"
          />
        </div>
      </section>
    );
  }
  // A list that failed to load again still shows the last good one, so a running session keeps its view.
  if (model.error && !model.contracts) {
    return (
      <section className="vlk-panel rounded-panel p-8 text-center">
        <p className="text-[15px] font-[700] text-danger">{model.error.message || CONTRACTS_FAILED_TEXT}</p>
      </section>
    );
  }
  if (model.filteredContracts.length === 0) {
    return (
      <section className="vlk-panel flex flex-col items-center gap-3 rounded-panel p-10 text-center">
        <span className="text-[34px]" aria-hidden="true">
          ⌛
        </span>
        <p className="text-[18px] font-[800]">لا توجد عقود مفتوحة حالياً</p>
        <p className="max-w-[480px] text-[13px] leading-6 text-text-muted">
          يمكنك العودة إلى منصة فيلكور لاختيار مشروع جديد أو انتظار تفعيل العقود الحالية على حسابك.
        </p>
        <button
          type="button"
          className="vlk-button-secondary rounded-full px-4 py-2 text-[14px]"
          onClick={() => openServicePage('/projects')}
        >
          ابحث عن عمل
        </button>
      </section>
    );
  }
  if (!model.selectedContract) {
    return (
      <ContractList
        contracts={model.filteredContracts}
        trackedId={model.trackedContract?.id ?? null}
        onSelect={model.setSelectedContractId}
      />
    );
  }
  return <TrackingView model={model} contract={model.selectedContract} />;
}

function Footer({ name }: { name: string | undefined }) {
  return (
    <footer className="vlk-panel-soft flex items-center justify-between gap-3 rounded-full px-4 py-2">
      <button
        type="button"
        aria-label="الإعدادات"
        title="الإعدادات"
        className="vlk-button-secondary flex h-10 w-10 items-center justify-center rounded-full"
        onClick={openSettings}
      >
        <GearIcon />
      </button>
      <span className="text-[13px] font-[700]">{name || 'المستخدم'}</span>
      <button
        type="button"
        aria-label="الرسائل"
        title="الرسائل"
        className="vlk-button-secondary flex h-10 w-10 items-center justify-center rounded-full"
        onClick={() => openServicePage('/messages')}
      >
        <MessageIcon />
      </button>
    </footer>
  );
}
