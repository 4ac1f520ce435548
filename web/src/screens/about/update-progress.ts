// The about screen's update state: its statuses, the badge for each and the install percentage.

export type UpdateStatus = 'idle' | 'checking' | 'available' | 'none' | 'error' | 'installing';

/**
 * The share of the package received, as a whole percent with halves rounded up, never above 100 (the
 * chunks may add up to more than the announced length). Integer arithmetic, so 14.5 % is 15, not 14.
 */
export function installPercent(receivedBytes: number, totalBytes: number): number {
  if (!(totalBytes > 0)) return 0;
  return Math.min(100, Math.floor((200 * receivedBytes + totalBytes) / (2 * totalBytes)));
}

export function badgeText(status: UpdateStatus, percent: number): string {
  switch (status) {
    case 'installing':
      return `${percent}%`;
    case 'available':
      return 'جاهز';
    case 'none':
      return 'محدث';
    case 'error':
      return 'تنبيه';
    case 'idle':
    case 'checking':
      return 'فحص';
  }
}
