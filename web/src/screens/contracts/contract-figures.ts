// What a contract card shows, from the service's record read defensively.
import type { Contract } from '../../lib/api/types';
import { formatMinutes } from '../../lib/format-minutes';

const numberOr0 = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

const textOr = (value: unknown, fallback: string): string =>
  typeof value === 'string' && value.length > 0 ? value : fallback;

export interface ContractFigures {
  title: string;
  client: string;
  status: string;
  /** "$12.5/س" */
  rate: string;
  /** Through `formatMinutes` of the weekly limit in minutes. */
  limit: string;
  used: number;
  total: number;
  /** Used of used + remaining, 0 to 100, halves rounded up. */
  percent: number;
}

export function contractFigures(contract: Contract): ContractFigures {
  const used = numberOr0(contract.week_summary?.used_minutes);
  const remaining = numberOr0(contract.week_summary?.remaining_minutes);
  const total = used + remaining;
  return {
    title: textOr(contract.project_title, '—'),
    client: textOr(contract.client_name, '—'),
    status: textOr(contract.status, '—'),
    rate: `$${numberOr0(contract.hourly_rate)}/س`,
    limit: formatMinutes(numberOr0(contract.weekly_limit) * 60),
    used,
    total,
    percent: total === 0 ? 0 : Math.min(100, Math.round((used / total) * 100)),
  };
}

/** The tracker's search rule: trimmed, lower-cased, anywhere in the title or the client's name. */
export function filterContracts(contracts: readonly Contract[], search: string): Contract[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return [...contracts];
  return contracts.filter(
    (contract) =>
      textOr(contract.project_title, '').toLowerCase().includes(needle) ||
      textOr(contract.client_name, '').toLowerCase().includes(needle),
  );
}
