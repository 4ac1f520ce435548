import { queryOptions } from '@tanstack/react-query';
import { apiRequest } from '../api-client';
import type { VersionInfo } from './types';

export const versionQueryKey = ['version'] as const;

export function fetchVersion(): Promise<VersionInfo> {
  return apiRequest<VersionInfo>('/version');
}

export const versionQueryOptions = () => queryOptions({ queryKey: versionQueryKey, queryFn: fetchVersion });
