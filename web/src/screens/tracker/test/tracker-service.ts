// The service as the tracker screen sees it, on a real HTTP server on 127.0.0.1: contracts,
// configuration, version, work diary, session start and stop, and both upload batches, with faults
// (a status or a dropped connection) for the next requests to a path. It refuses what the service
// refuses of sessions: a start for no contract or a blocked one, a stop of an unknown session, and a
// segment batch that names no session or another contract than its session's.
import type { ServerResponse } from 'node:http';
import type { Contract, ServiceConfig, VersionInfo, WorkDiary } from '../../../lib/api/types';
import { sendJson, startLocalServer, type RecordedRequest } from '../../../test/local-server';

export interface ServiceState {
  contracts: Contract[];
  config: ServiceConfig;
  version: VersionInfo;
  diary: WorkDiary;
  serverTime: string | null;
  /** The contract of each session the service knows, by session id. */
  sessions: Record<string, number>;
}

interface Fault {
  path: string;
  status: number | 'drop';
  message: string;
  times: number;
}

interface SegmentBatch {
  session_id?: unknown;
  contract_id?: unknown;
  segments?: { started_at?: string; ended_at?: string; duration_seconds: number }[];
}

export const API_PREFIX = '/api/tracker/v2';

export function defaultServiceState(): ServiceState {
  return {
    contracts: [
      { id: 12, project_title: 'تصميم الموقع', client_name: 'شركة الندى', funds_ok: true, allow_manual_time: true },
      { id: 14, project_title: 'Mobile App', client_name: 'Acme', funds_ok: true },
    ],
    config: { screenshot_interval_minutes: 10, screenshot_random_offset_seconds: 0, capture_all_monitors: false },
    version: { latest_version: '1.1.0', force_update: false },
    diary: { days: [] },
    serverTime: '2026-12-14T09:00:00.000Z',
    // A session started for contract 12 before the test, which the runs of the unit tests name.
    sessions: { ses_1: 12 },
  };
}

export async function startTrackerService() {
  let state = defaultServiceState();
  let faults: Fault[] = [];
  let sessions = 0;
  let onRequest: ((path: string) => void) | null = null;

  const server = await startLocalServer((request, response) => {
    const path = request.url.split('?')[0]!.replace(API_PREFIX, '');
    onRequest?.(path);
    const fault = faults.find((entry) => entry.times > 0 && path.startsWith(entry.path));
    if (fault) {
      fault.times -= 1;
      if (fault.status === 'drop') response.socket?.destroy();
      else sendJson(response, fault.status, { message: fault.message });
      return;
    }
    switch (`${request.method} ${path}`) {
      case 'GET /contracts':
        return sendJson(response, 200, state.contracts);
      case 'GET /config':
        return sendJson(response, 200, state.config);
      case 'GET /version':
        return sendJson(response, 200, state.version);
      case 'GET /work-diary':
        return sendJson(response, 200, state.diary);
      case 'POST /sessions/start':
        return startSession(response, JSON.parse(request.body.toString()) as { contract_id?: unknown });
      case 'POST /segments/batch':
        return acceptSegments(response, JSON.parse(request.body.toString()) as SegmentBatch);
      case 'POST /sessions/stop': {
        const { session_id: id } = JSON.parse(request.body.toString()) as { session_id?: unknown };
        if (typeof id !== 'string' || !knows(id)) {
          return sendJson(response, 404, { message: `session ${String(id)} not found` });
        }
        return sendJson(response, 200, { session_id: id });
      }
      case 'POST /screenshots/batch':
        return sendJson(response, 200, { accepted: 1 });
      default:
        return sendJson(response, 404, { message: 'not here' });
    }
  });

  const knows = (id: string) => Object.prototype.hasOwnProperty.call(state.sessions, id);

  const startSession = (response: ServerResponse, body: { contract_id?: unknown }) => {
    const contract = state.contracts.find((entry) => entry.id === body.contract_id);
    if (!contract) {
      const message = `invalid session start: contract_id names no contract (${String(body.contract_id)})`;
      return sendJson(response, 422, { message, errors: { contract_id: [message] } });
    }
    if (contract.funds_ok === false) {
      return sendJson(response, 403, { message: contract.block_reason || 'لا يمكن بدء التتبع: رصيد العقد غير كافٍ.' });
    }
    sessions += 1;
    const id = `ses_${sessions}`;
    state.sessions[id] = contract.id;
    return sendJson(response, 200, {
      session_id: id,
      ...(state.serverTime ? { server_time: state.serverTime } : {}),
    });
  };

  /** The first field the service would refuse in a segment batch, with its complaint. */
  const batchProblem = (batch: SegmentBatch): [string, string] | null => {
    const id = String(batch.session_id);
    const segments = batch.segments ?? [];
    if (!knows(id)) return ['session_id', `names no session (${id})`];
    if (state.sessions[id] !== batch.contract_id) return ['contract_id', `is not the contract of session ${id}`];
    if (segments.length === 0) return ['segments', 'must be a non-empty list'];
    const backwards = segments.findIndex((s) => Date.parse(s.ended_at ?? '') < Date.parse(s.started_at ?? ''));
    if (backwards >= 0) return [`segments[${backwards}].ended_at`, 'is before started_at'];
    return null;
  };

  const acceptSegments = (response: ServerResponse, batch: SegmentBatch) => {
    const problem = batchProblem(batch);
    if (problem) {
      const [field, complaint] = problem;
      const message = `${field} ${complaint}`;
      return sendJson(response, 422, { message: `invalid segment batch: ${message}`, errors: { [field]: [message] } });
    }
    const segments = batch.segments ?? [];
    countWeek(state.sessions[String(batch.session_id)]!, segments);
    return sendJson(response, 200, { accepted: segments.length });
  };

  // As the service does: every segment it accepts adds its minutes to its contract's week.
  const countWeek = (contractId: number, segments: { duration_seconds: number }[]) => {
    const minutes = segments.reduce((sum, segment) => sum + segment.duration_seconds / 60, 0);
    state.contracts = state.contracts.map((contract) => {
      if (contract.id !== contractId) return contract;
      const used = (contract.week_summary?.used_minutes ?? 0) + Math.round(minutes);
      return { ...contract, week_summary: { used_minutes: used, remaining_minutes: Math.max(0, 2_400 - used) } };
    });
  };

  const posts = (path: string) => server.requests.filter((request) => request.url === `${API_PREFIX}${path}`);

  return {
    url: server.url,
    get state() {
      return state;
    },
    requests: server.requests,
    received: (count: number) => server.received(count),
    /** The service goes down: connections are refused until `resume`. */
    close: () => server.close(),
    resume: () => server.resume(),
    reset() {
      state = defaultServiceState();
      faults = [];
      onRequest = null;
      server.requests.length = 0;
    },
    /** Called with each request's path before it is answered. */
    onRequest(callback: (path: string) => void) {
      onRequest = callback;
    },
    /** The next `times` requests to the path answer `status` with the message, or lose their connection. */
    fail(path: string, status: number | 'drop', message = `injected failure ${status}`, times = 1) {
      faults.push({ path, status, message, times });
    },
    heal() {
      faults = [];
    },
    /** The JSON bodies sent to the path. */
    bodies: (path: string) =>
      posts(path).map((request) => JSON.parse(request.body.toString()) as Record<string, unknown>),
    /** The multipart bodies sent to /screenshots/batch, as name and value pairs. */
    screenshotForms: () => Promise.all(posts('/screenshots/batch').map(formEntries)),
  };
}

export type TrackerService = Awaited<ReturnType<typeof startTrackerService>>;

export interface FormPart {
  name: string;
  value: string;
  fileName?: string;
  type?: string;
  bytes?: number[];
}

/** Reads a multipart body by hand, so that the test environment's own FormData plays no part. */
async function formEntries(request: RecordedRequest): Promise<FormPart[]> {
  const boundary = /boundary=("?)([^";]+)\1/.exec(String(request.headers['content-type']))?.[2];
  if (!boundary) throw new Error('not a multipart body');
  const body = request.body;
  const delimiter = Buffer.from(`--${boundary}`);
  const parts: FormPart[] = [];
  let start = body.indexOf(delimiter) + delimiter.length;
  while (start > delimiter.length - 1) {
    const next = body.indexOf(delimiter, start);
    if (next < 0) break;
    // Each part: CRLF, headers, an empty line, the content, CRLF before the next delimiter.
    const part = body.subarray(start + 2, next - 2);
    const split = part.indexOf('\r\n\r\n');
    const headers = part.subarray(0, split).toString();
    const content = part.subarray(split + 4);
    const name = /name="([^"]*)"/.exec(headers)?.[1] ?? '';
    const fileName = /filename="([^"]*)"/.exec(headers)?.[1];
    if (fileName === undefined) parts.push({ name, value: content.toString() });
    else
      parts.push({
        name,
        value: '',
        fileName,
        type: /content-type:\s*([^\r\n]+)/i.exec(headers)?.[1],
        bytes: [...content],
      });
    start = next + delimiter.length;
  }
  return parts;
}
