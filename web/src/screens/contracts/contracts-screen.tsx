// The contract list after sign-in: each contract's status, rate, weekly limit and hours this week, and
// the way into the tracker for one of them.
import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { useNavigate } from 'react-router';
import { PageFrame } from '../../app/page-frame';
import { WEB_BASE } from '../../lib/api-client';
import { contractsQueryOptions } from '../../lib/api/contracts';
import type { Contract } from '../../lib/api/types';
import { formatMinutes } from '../../lib/format-minutes';
import { sessionStore } from '../../lib/session-store';
import { contractFigures, filterContracts } from './contract-figures';

export const CONTRACTS_FAILED_TEXT = 'تعذر تحميل العقود';

const projectsPageUrl = () => `${WEB_BASE.replace(/\/$/, '')}/projects`;

function SummaryCard({ label, value, tone = 'text-ink' }: { label: string; value: string | number; tone?: string }) {
  return (
    <div className="vlk-panel-soft rounded-[20px] p-4">
      <p className="text-small text-text-muted">{label}</p>
      <p className={`mt-1 truncate text-[18px] font-[800] ${tone}`}>{value}</p>
    </div>
  );
}

function ContractCard({ contract, onOpen }: { contract: Contract; onOpen: () => void }) {
  const figures = contractFigures(contract);
  return (
    <article className="vlk-panel rounded-[24px] p-5" data-contract-id={contract.id}>
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0">
          <h3 className="truncate text-[16px] font-[600] text-ink">{figures.title}</h3>
          <p className="mt-0.5 truncate text-[12px] text-text-muted">{figures.client}</p>
        </div>
        <span className="vlk-panel-soft flex-none rounded-full px-3 py-1 text-small font-[700] text-ink">
          {figures.status}
        </span>
      </div>

      <div className="mt-4 flex items-center justify-between gap-3">
        <span className="text-[14px] font-[700] text-primary">{figures.rate}</span>
        <span className="text-small text-text-muted">الحد الأسبوعي: {figures.limit}</span>
      </div>

      <div className="mt-4">
        <div className="flex items-center justify-between gap-3 text-small">
          <span className="text-text-muted">هذا الأسبوع</span>
          <span className="font-[700] text-ink tabular-nums" data-testid="week-line">
            {formatMinutes(figures.used)} / {formatMinutes(figures.total)}
          </span>
        </div>
        <div className="mt-2 h-2 w-full overflow-hidden rounded-full bg-primary/10">
          <div
            className="h-full rounded-full bg-primary transition-all"
            style={{ width: `${figures.percent}%` }}
            data-testid="week-bar"
          />
        </div>
      </div>

      {contract.allow_manual_time === true && (
        <p className="mt-3 text-small font-[600] text-success">السماح بإدخال وقت يدوي</p>
      )}

      <button
        type="button"
        className="vlk-button-primary mt-4 h-11 w-full rounded-[16px] text-[14px] font-[700] transition"
        onClick={onOpen}
      >
        فتح التتبع
      </button>
    </article>
  );
}

export function ContractsScreen() {
  const navigate = useNavigate();
  const userName = sessionStore((state) => state.user?.name) || 'المستخدم';
  const [search, setSearch] = useState('');
  // Pending covers a first load that waits for the network, not only one under way.
  const { data, isPending, isError, error } = useQuery(contractsQueryOptions());
  const contracts: Contract[] = Array.isArray(data) ? data : [];
  const shown = filterContracts(contracts, search);

  return (
    <PageFrame title="العقود النشطة" subtitle="راجع عقودك الجاهزة للتتبع واختر الجلسة التي تريد بدءها.">
      <div className="mx-auto flex min-h-[640px] w-full max-w-[760px] flex-col gap-4" data-screen="contracts">
        <div className="grid gap-3 sm:grid-cols-3">
          <SummaryCard label="إجمالي العقود" value={contracts.length} />
          <SummaryCard label="الحساب" value={userName} />
          <SummaryCard label="حالة المزامنة" value="جاهز للتتبع" tone="text-primary" />
        </div>

        <div className="vlk-panel flex items-center gap-3 rounded-[22px] p-3">
          <input
            type="search"
            className="vlk-input h-11 flex-1 rounded-[16px] px-4 text-[14px]"
            placeholder="بحث عن العقود"
            value={search}
            onChange={(event) => setSearch(event.target.value)}
          />
          <button
            type="button"
            aria-label="تحديث"
            title="تحديث"
            className="vlk-button-secondary flex h-11 w-11 flex-none items-center justify-center rounded-full text-[18px] transition"
            onClick={() => window.location.reload()}
          >
            ↻
          </button>
        </div>

        <div className="flex items-center justify-between px-1 text-small font-[700] text-text-muted">
          <span>العقود الجاهزة</span>
          <span>الحالة وساعات الأسبوع</span>
        </div>

        {isPending && <p className="px-1 text-[14px] text-text-muted">جاري تحميل العقود...</p>}
        {isError && (
          <p role="alert" className="whitespace-pre-line px-1 text-[14px] text-danger">
            {error?.message || CONTRACTS_FAILED_TEXT}
          </p>
        )}

        {shown.length === 0 && !isPending && !isError ? (
          <div className="vlk-panel flex flex-col items-center gap-3 rounded-[24px] p-8 text-center">
            <span className="text-[30px]" aria-hidden="true">
              ⌛
            </span>
            <p className="text-[15px] font-[700] text-ink">لا توجد عقود مفتوحة حالياً</p>
            <button
              type="button"
              className="vlk-button-secondary h-10 rounded-[14px] px-5 text-[14px] font-[600] transition"
              onClick={() => window.open(projectsPageUrl(), '_blank')}
            >
              ابحث عن عمل
            </button>
          </div>
        ) : (
          <div className="grid gap-4">
            {shown.map((contract) => (
              <ContractCard
                key={contract.id}
                contract={contract}
                onOpen={() => navigate(`/tracker?contractId=${contract.id}`)}
              />
            ))}
          </div>
        )}

        <div className="vlk-panel-soft mt-auto flex items-center justify-between gap-3 rounded-[20px] px-4 py-3">
          <span className="flex min-w-0 items-center gap-2 text-[14px] font-[600] text-ink">
            <span className="h-2.5 w-2.5 flex-none rounded-full bg-primary" aria-hidden="true" />
            <span className="truncate">{userName}</span>
          </span>
          <button type="button" className="text-[14px] font-[700] text-primary">
            دعم
          </button>
        </div>
      </div>
    </PageFrame>
  );
}
