// The part names of a screenshot batch body, in the order the service reads them. Written out here
// rather than taken from the client, so that a change of order in the client shows in the tests.
const METADATA_FIELDS = [
  'local_uuid',
  'contract_id',
  'segment_local_uuid',
  'captured_at',
  'monitor_index',
  'width',
  'height',
  'sha256',
];

/** Eight `metadata[i][field]` names then `files[]`, for each of `count` screenshots. */
export function screenshotPartNames(count: number): string[] {
  return Array.from({ length: count }, (_, index) => [
    ...METADATA_FIELDS.map((field) => `metadata[${index}][${field}]`),
    'files[]',
  ]).flat();
}
