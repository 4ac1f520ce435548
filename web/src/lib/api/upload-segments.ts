import { apiRequest } from '../api-client';

/** A segment as the capture cycle and the queue hold it (a queue row fits); sent in the service's form. */
export interface SegmentUploadInput {
  local_uuid: string;
  started_at: string;
  ended_at: string;
  duration_seconds: number;
  memo: string | null;
  keyboard_count: number;
  mouse_count: number;
  active_percent: number;
  idle_seconds: number;
  is_manual: boolean;
  is_low_activity: boolean;
}

export function segmentRecord(segment: SegmentUploadInput) {
  return {
    local_uuid: segment.local_uuid,
    started_at: segment.started_at,
    ended_at: segment.ended_at,
    duration_seconds: segment.duration_seconds,
    memo: segment.memo ?? null,
    activity: {
      keyboard_count: segment.keyboard_count,
      mouse_count: segment.mouse_count,
      active_percent: segment.active_percent,
      idle_seconds: segment.idle_seconds,
    },
    is_manual: segment.is_manual,
    is_low_activity: segment.is_low_activity,
  };
}

export function uploadSegments(
  sessionId: string,
  contractId: number,
  segments: SegmentUploadInput[],
): Promise<unknown> {
  return apiRequest<unknown>('/segments/batch', {
    method: 'POST',
    body: JSON.stringify({ session_id: sessionId, contract_id: contractId, segments: segments.map(segmentRecord) }),
  });
}
