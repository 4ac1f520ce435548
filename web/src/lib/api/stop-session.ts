import { apiRequest } from '../api-client';

export function stopSession(sessionId: string, stoppedAt: string): Promise<unknown> {
  return apiRequest<unknown>('/sessions/stop', {
    method: 'POST',
    body: JSON.stringify({ session_id: sessionId, stopped_at: stoppedAt }),
  });
}
