// The tracker API under /api/tracker/v2: every endpoint checks the bearer token, then reads or stores.

import type { IncomingMessage, ServerResponse } from "node:http";
import { createHash } from "node:crypto";
import { FieldChecker } from "./checks.ts";
import { HttpError, apiError, isPlainObject, readBody, readJson, sendJson, sendNoContent } from "./http-util.ts";
import { MultipartError, boundaryOf, parseMultipart, type FormPart } from "./multipart.ts";
import { hasPngSignature, pngSize } from "./png.ts";
import type { Contract } from "./seed.ts";
import type { AccessToken, ScreenshotMetadata, ServiceState, StoredSegment } from "./state.ts";
import { utcDate, weekDates, weekKeyOf } from "./week.ts";

export const API_PREFIX = "/api/tracker/v2";
const JSON_LIMIT = 1024 * 1024;
const UPLOAD_LIMIT = 64 * 1024 * 1024;
const SCREENSHOT_KEYS = [
  "local_uuid",
  "contract_id",
  "segment_local_uuid",
  "captured_at",
  "monitor_index",
  "width",
  "height",
  "sha256",
] as const;

export interface ApiContext {
  state: ServiceState;
  // The public address as the program reaches it, for thumbnail addresses.
  publicBase: () => string;
}

type Handler = (ctx: ApiContext, req: IncomingMessage, res: ServerResponse, url: URL, token: AccessToken) => Promise<void> | void;

const readApiJson = (req: IncomingMessage) => readJson(req, JSON_LIMIT, (why) => apiError(400, why));

function bearer(state: ServiceState, req: IncomingMessage): AccessToken {
  const header = req.headers.authorization ?? "";
  const match = /^Bearer\s+(\S+)\s*$/i.exec(header);
  if (!match) {
    throw new HttpError(401, { message: "Unauthenticated." }, { "WWW-Authenticate": 'Bearer realm="tracker"' });
  }
  const token = state.validAccessToken(match[1]!);
  if (!token) {
    throw new HttpError(
      401,
      { message: "Unauthenticated." },
      { "WWW-Authenticate": 'Bearer realm="tracker", error="invalid_token", error_description="the access token is unknown, revoked or expired"' },
    );
  }
  return token;
}

function minutesOf(segment: StoredSegment): number {
  return Math.round(segment.duration_seconds / 60);
}

function contractView(state: ServiceState, contract: Contract): Contract {
  const week = weekKeyOf(state.now());
  let uploaded = 0;
  for (const segment of state.segments.values()) {
    if (segment.contract_id === contract.id && weekKeyOf(Date.parse(segment.started_at)) === week) uploaded += minutesOf(segment);
  }
  const used = (contract.week_summary?.used_minutes ?? 0) + uploaded;
  const remaining =
    contract.weekly_limit > 0 ? Math.max(0, contract.weekly_limit * 60 - used) : (contract.week_summary?.remaining_minutes ?? 0);
  return { ...structuredClone(contract), week_summary: { used_minutes: used, remaining_minutes: remaining } };
}

const getContracts: Handler = ({ state }, _req, res) => {
  sendJson(res, 200, state.seed.contracts.map((c) => contractView(state, c)));
};

const getConfig: Handler = ({ state }, _req, res) => sendJson(res, 200, state.seed.config);
const getVersion: Handler = ({ state }, _req, res) => sendJson(res, 200, state.seed.version);

const getWorkDiary: Handler = ({ state, publicBase }, _req, res, url) => {
  const idText = url.searchParams.get("contract_id") ?? "";
  const week = url.searchParams.get("week") ?? "";
  const contractId = /^\d+$/.test(idText) ? Number(idText) : NaN;
  if (!state.contract(contractId)) throw apiError(404, `contract ${idText || "(none)"} not found`);
  const dates = weekDates(week);
  if (!dates) throw apiError(422, `invalid week "${week}": expected an ISO week key like 2026-W51`, { week: ["week must be like 2026-W51"] });

  const segments = [...state.segments.values()]
    .filter((s) => s.contract_id === contractId)
    .sort((a, b) => a.started_at.localeCompare(b.started_at));
  const screenshots = [...state.screenshots.values()].sort((a, b) => a.captured_at.localeCompare(b.captured_at));
  const days = dates.map((date) => {
    const daySegments = segments.filter((s) => utcDate(Date.parse(s.started_at)) === date);
    return {
      date,
      total_minutes: daySegments.reduce((total, s) => total + minutesOf(s), 0),
      locked: state.seed.locked_dates.includes(date),
      segments: daySegments.map((s) => ({
        id: s.id,
        local_uuid: s.local_uuid,
        time_range: { start: s.started_at, end: s.ended_at },
        duration_minutes: minutesOf(s),
        activity_percent: Math.min(100, Math.max(0, s.activity.active_percent)),
        is_manual: s.is_manual,
        is_low_activity: s.is_low_activity,
        screenshots: screenshots
          .filter((shot) => shot.segment_local_uuid === s.local_uuid)
          .map((shot) => ({ id: shot.id, thumb_url: `${publicBase()}/thumbs/${shot.id}.png`, captured_at: shot.captured_at })),
      })),
    };
  });
  sendJson(res, 200, { contract_id: contractId, week, days });
};

const startSession: Handler = async ({ state }, req, res) => {
  const body = await readApiJson(req);
  if (!isPlainObject(body)) throw apiError(422, "invalid session start: body must be a JSON object");
  const check = new FieldChecker();
  const contractId = check.integer(body.contract_id, "contract_id");
  const deviceId = check.uuid(body.device_id, "device_id");
  const startedAt = check.time(body.started_at, "started_at");
  let taskName: string | null = null;
  if ("task_name" in body) {
    taskName = check.text(body.task_name, "task_name");
    if (taskName.trim() === "" || taskName !== taskName.trim()) check.fail("task_name", "must be left out or be trimmed, non-empty text");
  }
  const contract = state.contract(contractId);
  if (check.ok() && !contract) check.fail("contract_id", `names no contract (${contractId})`);
  if (!check.ok()) throw check.error("session start");
  if (contract!.funds_ok === false) {
    throw apiError(403, contract!.block_reason || "لا يمكن بدء التتبع: رصيد العقد غير كافٍ.");
  }

  const session = {
    session_id: state.newSessionId(),
    contract_id: contractId,
    device_id: deviceId,
    started_at: startedAt,
    task_name: taskName,
    server_time: state.nowIso(),
    stopped_at: null,
    received_at: state.nowIso(),
  };
  state.sessions.set(session.session_id, session);
  state.changed();
  sendJson(res, 200, { session_id: session.session_id, server_time: session.server_time });
};

const stopSession: Handler = async ({ state }, req, res) => {
  const body = await readApiJson(req);
  if (!isPlainObject(body)) throw apiError(422, "invalid session stop: body must be a JSON object");
  const check = new FieldChecker();
  const sessionId = check.text(body.session_id, "session_id");
  const stoppedAt = check.time(body.stopped_at, "stopped_at");
  if (!check.ok()) throw check.error("session stop");
  const session = state.sessions.get(sessionId);
  if (!session) throw apiError(404, `session ${sessionId} not found`);
  // A repeated stop (the first answer was lost) succeeds and keeps the first stop time.
  if (session.stopped_at === null) {
    session.stopped_at = stoppedAt;
    state.sessionStops.push({ session_id: sessionId, stopped_at: stoppedAt, received_at: state.nowIso() });
    state.changed();
  }
  sendJson(res, 200, { session_id: sessionId, stopped_at: session.stopped_at });
};

const uploadSegments: Handler = async ({ state }, req, res) => {
  const body = await readApiJson(req);
  if (!isPlainObject(body)) throw apiError(422, "invalid segment batch: body must be a JSON object");
  const check = new FieldChecker();
  const sessionId = check.text(body.session_id, "session_id");
  const contractId = check.integer(body.contract_id, "contract_id");
  const session = state.sessions.get(sessionId);
  if (typeof body.session_id === "string" && !session) check.fail("session_id", `names no session (${sessionId})`);
  if (session && session.contract_id !== contractId) check.fail("contract_id", `is not the contract of session ${sessionId}`);
  if (!Array.isArray(body.segments) || body.segments.length === 0) check.fail("segments", "must be a non-empty list");

  const incoming = (Array.isArray(body.segments) ? body.segments : []).map((raw: unknown, i: number) => {
    const at = `segments[${i}]`;
    const s = isPlainObject(raw) ? raw : {};
    if (!isPlainObject(raw)) check.fail(at, "must be an object");
    const activity = isPlainObject(s.activity) ? s.activity : {};
    if (!isPlainObject(s.activity)) check.fail(`${at}.activity`, "must be an object");
    const segment = {
      local_uuid: check.uuid(s.local_uuid, `${at}.local_uuid`),
      started_at: check.time(s.started_at, `${at}.started_at`),
      ended_at: check.time(s.ended_at, `${at}.ended_at`),
      duration_seconds: check.integer(s.duration_seconds, `${at}.duration_seconds`, 0),
      memo: check.textOrNull(s.memo, `${at}.memo`),
      activity: {
        keyboard_count: check.integer(activity.keyboard_count, `${at}.activity.keyboard_count`, 0),
        mouse_count: check.integer(activity.mouse_count, `${at}.activity.mouse_count`, 0),
        active_percent: check.integer(activity.active_percent, `${at}.activity.active_percent`, 0, 100),
        idle_seconds: check.integer(activity.idle_seconds, `${at}.activity.idle_seconds`, 0),
      },
      is_manual: check.boolean(s.is_manual, `${at}.is_manual`),
      is_low_activity: check.boolean(s.is_low_activity, `${at}.is_low_activity`),
    };
    if (check.ok() && Date.parse(segment.ended_at) < Date.parse(segment.started_at)) check.fail(`${at}.ended_at`, "is before started_at");
    return segment;
  });
  if (!check.ok()) throw check.error("segment batch");

  const now = state.nowIso();
  const accepted = incoming.map((segment) => {
    const known = state.segments.get(segment.local_uuid);
    const stored: StoredSegment = {
      ...segment,
      id: known?.id ?? state.takeSegmentId(),
      session_id: sessionId,
      contract_id: contractId,
      received_count: (known?.received_count ?? 0) + 1,
      first_received_at: known?.first_received_at ?? now,
      last_received_at: now,
    };
    state.segments.set(stored.local_uuid, stored);
    return { id: stored.id, local_uuid: stored.local_uuid };
  });
  state.changed();
  sendJson(res, 200, { accepted: accepted.length, segments: accepted });
};

interface ScreenshotUpload {
  metadata: ScreenshotMetadata;
  file: FormPart;
}

// Pairs metadata[i][...] fields with the i-th files[] part, in the order the client writes them.
function readScreenshotForm(state: ServiceState, parts: FormPart[]): ScreenshotUpload[] {
  const check = new FieldChecker();
  const fields: Map<string, string>[] = [];
  const files: FormPart[] = [];
  let open: Map<string, string> | null = null; // the screenshot whose file part has not come yet
  for (const part of parts) {
    if (part.name === "files[]") {
      const at = `files[${files.length}]`;
      if (part.filename === null) check.fail(at, "must be a file part");
      if (!open || open.size !== SCREENSHOT_KEYS.length) check.fail(at, `must follow the eight fields of metadata[${files.length}]`);
      files.push(part);
      open = null;
      continue;
    }
    const match = /^metadata\[(\d+)\]\[([a-z0-9_]+)\]$/.exec(part.name);
    if (!match || part.filename !== null) {
      check.fail(part.name, "is not a field of the screenshot batch");
      continue;
    }
    const index = Number(match[1]);
    if (!open) {
      if (index !== fields.length) {
        check.fail(part.name, `comes out of order: the next screenshot is metadata[${fields.length}]`);
        continue;
      }
      open = new Map();
      fields.push(open);
    } else if (index !== fields.length - 1) {
      check.fail(part.name, `comes out of order: metadata[${fields.length - 1}] is not complete with its file`);
      continue;
    }
    const expected = SCREENSHOT_KEYS[open.size];
    if (expected === undefined || match[2] !== expected) {
      check.fail(part.name, `comes out of order: expected ${expected ? `metadata[${index}][${expected}]` : `files[] of metadata[${index}]`}`);
    } else {
      open.set(expected, part.data.toString("utf8"));
    }
  }
  if (fields.length === 0) check.fail("metadata", "must hold at least one screenshot");
  if (files.length !== fields.length) check.fail("files[]", `count ${files.length} does not match metadata count ${fields.length}`);
  if (!check.ok()) throw check.error("screenshot batch");

  const uploads = fields.map((entry, i) => {
    const at = `metadata[${i}]`;
    const value = (key: string) => entry.get(key) ?? "";
    const metadata: ScreenshotMetadata = {
      local_uuid: check.uuid(value("local_uuid"), `${at}[local_uuid]`),
      contract_id: check.decimal(value("contract_id"), `${at}[contract_id]`),
      segment_local_uuid: check.uuid(value("segment_local_uuid"), `${at}[segment_local_uuid]`),
      captured_at: check.time(value("captured_at"), `${at}[captured_at]`),
      monitor_index: check.decimal(value("monitor_index"), `${at}[monitor_index]`),
      width: check.decimal(value("width"), `${at}[width]`),
      height: check.decimal(value("height"), `${at}[height]`),
      sha256: value("sha256"),
    };
    if (!/^[0-9a-f]{64}$/.test(metadata.sha256)) check.fail(`${at}[sha256]`, "must be 64 lower-case hex characters");
    if (!state.contract(metadata.contract_id)) check.fail(`${at}[contract_id]`, `names no contract (${value("contract_id")})`);

    const file = files[i]!;
    const fileAt = `files[${i}]`;
    const type = (file.contentType ?? "").split(";")[0]!.trim().toLowerCase();
    if (type !== "image/png") check.fail(fileAt, `must have the type image/png, not ${file.contentType ?? "none"}`);
    if (file.filename !== `screenshot-${metadata.local_uuid}.png`) {
      check.fail(fileAt, `must be named screenshot-${metadata.local_uuid}.png, not ${file.filename}`);
    }
    if (!hasPngSignature(file.data)) {
      check.fail(fileAt, "is corrupt: it is not a PNG image (bad signature)");
    } else {
      const digest = createHash("sha256").update(file.data).digest("hex");
      if (/^[0-9a-f]{64}$/.test(metadata.sha256) && digest !== metadata.sha256) {
        check.fail(fileAt, `is corrupt: its SHA-256 ${digest} differs from ${at}[sha256]`);
      }
      const size = pngSize(file.data);
      if (!size) check.fail(fileAt, "is corrupt: no IHDR chunk");
      else if (size.width !== metadata.width || size.height !== metadata.height) {
        check.fail(fileAt, `is ${size.width}x${size.height}, not ${metadata.width}x${metadata.height} as its metadata says`);
      }
    }
    return { metadata, file };
  });
  if (!check.ok()) throw check.error("screenshot batch");
  return uploads;
}

const uploadScreenshots: Handler = async ({ state, publicBase }, req, res) => {
  const boundary = boundaryOf(req.headers["content-type"]);
  if (!boundary) throw apiError(415, "Content-Type must be multipart/form-data with a boundary");
  const body = await readBody(req, UPLOAD_LIMIT);
  let parts: FormPart[];
  try {
    parts = parseMultipart(body, boundary);
  } catch (error) {
    if (error instanceof MultipartError) throw apiError(400, `malformed multipart body: ${error.message}`);
    throw error;
  }
  const uploads = readScreenshotForm(state, parts);

  const now = state.nowIso();
  const accepted = uploads.map(({ metadata, file }) => {
    const known = state.screenshots.get(metadata.local_uuid);
    const id = known?.id ?? state.takeScreenshotId();
    const bytes = Buffer.from(file.data);
    state.screenshots.set(metadata.local_uuid, {
      ...metadata,
      id,
      file_name: file.filename ?? "",
      content_type: "image/png",
      byte_length: bytes.length,
      received_count: (known?.received_count ?? 0) + 1,
      first_received_at: known?.first_received_at ?? now,
      last_received_at: now,
    });
    state.screenshotBytes.set(id, bytes);
    return { id, local_uuid: metadata.local_uuid, thumb_url: `${publicBase()}/thumbs/${id}.png` };
  });
  state.changed();
  sendJson(res, 200, { accepted: accepted.length, screenshots: accepted });
};

const logout: Handler = async ({ state }, req, res, _url, token) => {
  const body = await readApiJson(req);
  if (!isPlainObject(body)) throw apiError(422, "invalid logout: body must be a JSON object");
  const check = new FieldChecker();
  const refreshToken = check.textOrNull(body.refresh_token, "refresh_token");
  const clientId = check.text(body.client_id, "client_id");
  if (!check.ok()) throw check.error("logout");
  const record = refreshToken === null ? undefined : state.refreshTokens.get(refreshToken);
  const revoked = record !== undefined && !record.revoked && record.client_id === clientId;
  if (revoked) record.revoked = true;
  token.revoked = true;
  state.logouts.push({ at: state.nowIso(), refresh_token: refreshToken, client_id: clientId, refresh_token_revoked: revoked });
  state.changed();
  sendNoContent(res);
};

const ROUTES: Record<string, Partial<Record<string, Handler>>> = {
  "/contracts": { GET: getContracts },
  "/config": { GET: getConfig },
  "/version": { GET: getVersion },
  "/work-diary": { GET: getWorkDiary },
  "/sessions/start": { POST: startSession },
  "/sessions/stop": { POST: stopSession },
  "/segments/batch": { POST: uploadSegments },
  "/screenshots/batch": { POST: uploadScreenshots },
  "/auth/logout": { POST: logout },
};

export async function handleApi(ctx: ApiContext, req: IncomingMessage, res: ServerResponse, url: URL): Promise<void> {
  const route = ROUTES[url.pathname.slice(API_PREFIX.length)];
  if (!route) throw apiError(404, `no endpoint ${url.pathname}`);
  const handler = route[req.method ?? ""];
  if (!handler) throw new HttpError(405, { message: `${req.method} is not allowed here` }, { Allow: Object.keys(route).join(", ") });
  const token = bearer(ctx.state, req);
  await handler(ctx, req, res, url, token);
}
