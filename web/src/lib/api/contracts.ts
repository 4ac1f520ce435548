import { queryOptions } from '@tanstack/react-query';
import { apiRequest } from '../api-client';
import type { Contract } from './types';

export const contractsQueryKey = ['contracts'] as const;

export function fetchContracts(): Promise<Contract[]> {
  return apiRequest<Contract[]>('/contracts');
}

export const contractsQueryOptions = () => queryOptions({ queryKey: contractsQueryKey, queryFn: fetchContracts });
