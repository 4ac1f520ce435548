// The tracker screen's list of contracts to pick from, with each contract's week.
import type { Contract } from '../../lib/api/types';
import { Bar, Pill } from './dashboard-parts';
import { contractWeek, contractWeekLabel, DEFAULT_BLOCK_REASON, isFundsBlocked } from './tracker-values';

interface ContractListProps {
  contracts: Contract[];
  /** The contract a running session tracks, marked in its row. */
  trackedId: number | null;
  onSelect: (id: number) => void;
}

export function ContractList({ contracts, trackedId, onSelect }: ContractListProps) {
  return (
    <section className="vlk-panel rounded-panel p-6">
      <div className="flex flex-wrap items-end justify-between gap-3">
        <div>
          <h2 className="text-[20px] font-[800]">العقود الجاهزة للتتبع</h2>
          <p className="mt-1 text-[13px] text-text-muted">اختر عقداً لبدء الجلسة أو مراجعة ساعات الأسبوع.</p>
        </div>
        <span className="vlk-panel-soft rounded-full px-3 py-1 text-[12px] font-[700]">{contracts.length} عقد</span>
      </div>
      <div className="mt-5 grid grid-cols-[minmax(0,1fr)_180px] gap-4 px-4 text-[12px] font-[700] text-text-muted">
        <span>اسم العقد والحالة</span>
        <span>ساعات هذا الأسبوع</span>
      </div>
      <div className="mt-2 space-y-3">
        {contracts.map((contract) => (
          <ContractRow key={contract.id} contract={contract} tracked={contract.id === trackedId} onSelect={onSelect} />
        ))}
      </div>
    </section>
  );
}

function ContractRow({
  contract,
  tracked,
  onSelect,
}: {
  contract: Contract;
  tracked: boolean;
  onSelect: (id: number) => void;
}) {
  const blocked = isFundsBlocked(contract);
  const week = contractWeek(contract);
  return (
    <button
      type="button"
      title={contract.project_title}
      onClick={() => onSelect(contract.id)}
      className={`vlk-panel-soft grid w-full grid-cols-[minmax(0,1fr)_180px] items-center gap-4 rounded-[22px] px-4 py-3 text-right transition hover:bg-white ${
        blocked ? 'opacity-80' : ''
      }`}
    >
      <span className="flex min-w-0 items-center gap-3">
        <span className="vlk-logo-chip shrink-0 text-[16px]" aria-hidden="true">
          ▶
        </span>
        <span className="min-w-0 space-y-1">
          <span className="flex flex-wrap items-center gap-2">
            <span className="truncate text-[15px] font-[700]">{contract.project_title}</span>
            {tracked && <Pill tone="success">التتبع نشط</Pill>}
            {blocked ? <Pill tone="danger">رصيد غير كافٍ</Pill> : <Pill tone="muted">عقد</Pill>}
          </span>
          <span className="block truncate text-[12px] text-text-muted">{contract.client_name}</span>
          {blocked && (
            <span className="block text-[12px] text-danger">{contract.block_reason || DEFAULT_BLOCK_REASON}</span>
          )}
        </span>
      </span>
      <span className="space-y-2">
        <span className="block text-[13px] font-[700] tabular-nums">{contractWeekLabel(week)}</span>
        <Bar percent={week.percent} />
      </span>
    </button>
  );
}
