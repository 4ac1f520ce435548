import { queryOptions } from '@tanstack/react-query';
import { apiRequest } from '../api-client';
import type { WorkDiary } from './types';

/** The diary of one contract and week; uploads mark this key stale. */
export const workDiaryQueryKey = (contractId: number, week: string) => ['work-diary', contractId, week] as const;

/** The week key holds only digits, "-" and "W", so neither value needs escaping. */
export function fetchWorkDiary(contractId: number, week: string): Promise<WorkDiary> {
  return apiRequest<WorkDiary>(`/work-diary?contract_id=${contractId}&week=${week}`);
}

export const workDiaryQueryOptions = (contractId: number, week: string) =>
  queryOptions({ queryKey: workDiaryQueryKey(contractId, week), queryFn: () => fetchWorkDiary(contractId, week) });
