// Desktop notifications. They never fail towards their callers: problems go to the console only.
import { formatClock } from './dates';
import type dayjs from 'dayjs';
import { isPermissionGranted, requestPermission, sendNotification } from './shell';

export const NOTIFICATION_TITLE = 'Velkor Tracker';
/** The shell shows its embedded 128 × 128 application image for this address. */
export const notificationIcon = 'app://app/icons/128x128.png';

/** Asked before every notification; only the facility itself remembers the answer. */
export async function ensureNotificationPermission(): Promise<boolean> {
  try {
    if (await isPermissionGranted()) return true;
    return (await requestPermission()) === 'granted';
  } catch (error) {
    console.error('notification permission failed', error);
    return false;
  }
}

async function notify(body: string, failureText: string): Promise<void> {
  if (!(await ensureNotificationPermission())) return;
  try {
    await sendNotification({ title: NOTIFICATION_TITLE, body, icon: notificationIcon });
  } catch (error) {
    console.error(failureText, error);
  }
}

export function notifySessionStarted(contractTitle: string): Promise<void> {
  return notify(`بدأت تتبع عقد: ${contractTitle}`, 'notification failed');
}

export function notifyCaptureReady(contractTitle: string, time: dayjs.ConfigType): Promise<void> {
  return notify(`عقد: ${contractTitle} • ${formatClock(time)} • جاهزة للمراجعة`, 'capture notification failed');
}
