import { queryOptions } from '@tanstack/react-query';
import { apiRequest } from '../api-client';
import type { ServiceConfig } from './types';

export const configQueryKey = ['config'] as const;

export function fetchConfig(): Promise<ServiceConfig> {
  return apiRequest<ServiceConfig>('/config');
}

export const configQueryOptions = () => queryOptions({ queryKey: configQueryKey, queryFn: fetchConfig });
