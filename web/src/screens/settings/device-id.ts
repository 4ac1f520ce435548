// This installation's identifier, shown on the settings screen. Made once and kept; the work session's
// device identifier is made elsewhere and independently.

export const DEVICE_ID_STORAGE_KEY = 'velkor-device-id';

/**
 * The stored identifier, or a new random version-4 UUID stored in place of a missing or empty one. A
 * storage that refuses the write (full, unavailable) still leaves this visit an identifier to show.
 */
export function readOrCreateDeviceId(): string {
  const stored = localStorage.getItem(DEVICE_ID_STORAGE_KEY);
  if (stored) return stored;
  const made = crypto.randomUUID();
  try {
    localStorage.setItem(DEVICE_ID_STORAGE_KEY, made);
  } catch (error) {
    console.error('device id not stored', error);
  }
  return made;
}
