import { apiRequest } from '../api-client';

/** The metadata of one screenshot (a queue row fits). */
export interface ScreenshotMetadata {
  local_uuid: string;
  contract_id: number;
  segment_local_uuid: string;
  captured_at: string;
  monitor_index: number;
  width: number;
  height: number;
  sha256: string;
}

export interface ScreenshotUpload {
  metadata: ScreenshotMetadata;
  /** The decrypted PNG. */
  png: Uint8Array<ArrayBuffer> | Blob;
}

const METADATA_FIELDS = [
  'local_uuid',
  'contract_id',
  'segment_local_uuid',
  'captured_at',
  'monitor_index',
  'width',
  'height',
  'sha256',
] as const;

/** Eight `metadata[i][field]` texts then one `files[]` part per screenshot, i counting from 0 per body. */
export function screenshotBatchForm(uploads: ScreenshotUpload[]): FormData {
  const form = new FormData();
  uploads.forEach(({ metadata, png }, index) => {
    for (const field of METADATA_FIELDS) form.append(`metadata[${index}][${field}]`, String(metadata[field]));
    form.append('files[]', new Blob([png], { type: 'image/png' }), `screenshot-${metadata.local_uuid}.png`);
  });
  return form;
}

export function uploadScreenshots(uploads: ScreenshotUpload[]): Promise<unknown> {
  return apiRequest<unknown>('/screenshots/batch', { method: 'POST', body: screenshotBatchForm(uploads) });
}
