// Shared test fixtures: a service on free ports, the sign-in as the program and a person do it, real PNG
// images and the screenshot form as the program builds it.

import { createHash, randomBytes, randomUUID } from "node:crypto";
import { deflateSync } from "node:zlib";
import { startDevService, type DevService, type DevServiceOptions } from "../src/service.ts";

export const CLIENT_ID = "velkor-tracker-desktop";

export function startTestService(options: DevServiceOptions = {}): Promise<DevService> {
  return startDevService({ publicPort: 0, controlPort: 0, updatesPort: null, log: null, ...options });
}

export function pkcePair(): { verifier: string; challenge: string } {
  const verifier = randomBytes(64).toString("base64url");
  return { verifier, challenge: createHash("sha256").update(verifier).digest("base64url") };
}

export function authorizeUrl(service: DevService, params: Record<string, string>): string {
  const url = new URL(`${service.webBase}/oauth/authorize`);
  for (const [key, value] of Object.entries(params)) url.searchParams.set(key, value);
  return url.toString();
}

export function standardParams(challenge: string, redirectUri = "http://127.0.0.1:53123/callback", state = "st-123"): Record<string, string> {
  return {
    client_id: CLIENT_ID,
    redirect_uri: redirectUri,
    response_type: "code",
    state,
    code_challenge: challenge,
    code_challenge_method: "S256",
    scope: "tracker:read tracker:write",
  };
}

// Opens the authorize page and presses one of its buttons, as the person in the browser does; gives the
// address the browser is sent back to.
export async function decide(service: DevService, params: Record<string, string>, decision: "allow" | "deny"): Promise<URL> {
  const page = await fetch(authorizeUrl(service, params), { redirect: "manual" });
  if (page.status !== 200) throw new Error(`authorize page answered ${page.status}: ${await page.text()}`);
  const requestId = /name="request_id" value="([^"]+)"/.exec(await page.text())?.[1];
  if (!requestId) throw new Error("authorize page has no request_id");
  const answer = await fetch(`${service.webBase}/oauth/authorize`, {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({ request_id: requestId, decision }).toString(),
    redirect: "manual",
  });
  if (answer.status !== 302) throw new Error(`consent answered ${answer.status}`);
  return new URL(answer.headers.get("location")!);
}

export async function postJson(url: string, body: unknown, headers: Record<string, string> = {}): Promise<Response> {
  return fetch(url, {
    method: "POST",
    headers: { Accept: "application/json", "Content-Type": "application/json", ...headers },
    body: JSON.stringify(body),
  });
}

export interface Tokens {
  access_token: string;
  refresh_token: string;
  expires_in: number;
  user: { name: string };
}

export async function signIn(service: DevService): Promise<Tokens> {
  const { verifier, challenge } = pkcePair();
  const params = standardParams(challenge);
  const back = await decide(service, params, "allow");
  const response = await postJson(service.tokenEndpoint, {
    grant_type: "authorization_code",
    client_id: CLIENT_ID,
    code: back.searchParams.get("code"),
    code_verifier: verifier,
    redirect_uri: params.redirect_uri,
  });
  if (response.status !== 200) throw new Error(`code exchange answered ${response.status}`);
  return (await response.json()) as Tokens;
}

export function api(service: DevService, token: string | null, path: string, init: RequestInit = {}): Promise<Response> {
  const headers = new Headers(init.headers);
  headers.set("Accept", "application/json");
  if (typeof init.body === "string") headers.set("Content-Type", "application/json");
  if (token !== null) headers.set("Authorization", `Bearer ${token}`);
  return fetch(`${service.apiBase}${path}`, { ...init, headers });
}

export async function control(service: DevService, method: string, path: string, body?: unknown): Promise<any> {
  const response = await fetch(`${service.controlBase}${path}`, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`control ${method} ${path} answered ${response.status}: ${text}`);
  return text ? JSON.parse(text) : null;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes: Buffer): number {
  let crc = 0xffffffff;
  for (const byte of bytes) crc = CRC_TABLE[(crc ^ byte) & 0xff]! ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type: string, data: Buffer): Buffer {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// A real RGB PNG filled with noise, so that its bytes hold every value a boundary search could trip on.
export function pngImage(width: number, height: number): Buffer {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const rows = Buffer.concat(
    Array.from({ length: height }, () => Buffer.concat([Buffer.from([0]), randomBytes(width * 3)])),
  );
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

export function sha256Hex(bytes: Buffer): string {
  return createHash("sha256").update(bytes).digest("hex");
}

export interface ShotInput {
  local_uuid?: string;
  contract_id: number;
  segment_local_uuid: string;
  captured_at: string;
  monitor_index?: number;
  png: Buffer;
  sha256?: string;
  width?: number;
  height?: number;
}

// The screenshot batch in the program's layout: eight metadata fields, then the file, per screenshot.
export function screenshotForm(shots: ShotInput[]): { form: FormData; uuids: string[] } {
  const form = new FormData();
  const uuids: string[] = [];
  shots.forEach((shot, i) => {
    const uuid = shot.local_uuid ?? randomUUID();
    uuids.push(uuid);
    const width = shot.width ?? shot.png.readUInt32BE(16);
    const height = shot.height ?? shot.png.readUInt32BE(20);
    const fields: [string, string][] = [
      ["local_uuid", uuid],
      ["contract_id", String(shot.contract_id)],
      ["segment_local_uuid", shot.segment_local_uuid],
      ["captured_at", shot.captured_at],
      ["monitor_index", String(shot.monitor_index ?? i)],
      ["width", String(width)],
      ["height", String(height)],
      ["sha256", shot.sha256 ?? sha256Hex(shot.png)],
    ];
    for (const [key, value] of fields) form.append(`metadata[${i}][${key}]`, value);
    form.append("files[]", new Blob([new Uint8Array(shot.png)], { type: "image/png" }), `screenshot-${uuid}.png`);
  });
  return { form, uuids };
}

export function segmentRecord(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    local_uuid: randomUUID(),
    started_at: "2026-12-14T09:30:00.000Z",
    ended_at: "2026-12-14T09:40:00.000Z",
    duration_seconds: 600,
    memo: "واجهة الدفع",
    activity: { keyboard_count: 120, mouse_count: 300, active_percent: 64, idle_seconds: 40 },
    is_manual: false,
    is_low_activity: false,
    ...overrides,
  };
}
