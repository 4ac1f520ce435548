import { apiRequest } from '../api-client';
import type { SessionStartAnswer } from './types';

export interface SessionStartInput {
  contractId: number;
  /** A version-4 UUID made for this start alone. */
  deviceId: string;
  startedAt: string;
  taskName?: string | null;
}

export function sessionStartBody({ contractId, deviceId, startedAt, taskName }: SessionStartInput) {
  const task = (taskName ?? '').trim();
  return {
    contract_id: contractId,
    device_id: deviceId,
    started_at: startedAt,
    ...(task ? { task_name: task } : {}),
  };
}

export function startSession(input: SessionStartInput): Promise<SessionStartAnswer> {
  return apiRequest<SessionStartAnswer>('/sessions/start', {
    method: 'POST',
    body: JSON.stringify(sessionStartBody(input)),
  });
}
