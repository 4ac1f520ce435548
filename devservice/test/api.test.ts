import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import type { DevService } from "../src/service.ts";
import { CLIENT_ID, api, control, pngImage, screenshotForm, segmentRecord, sha256Hex, signIn, startTestService } from "./helpers.ts";

// Monday 14 December 2026, in ISO week 2026-W51.
const NOW = Date.parse("2026-12-14T12:00:00.000Z");

let service: DevService;
let token: string;
before(async () => {
  service = await startTestService({ clock: () => NOW });
  token = (await signIn(service)).access_token;
});
after(() => service.close());

async function json(response: Response): Promise<any> {
  return response.json();
}

async function startSession(contractId = 101): Promise<string> {
  const response = await api(service, token, "/sessions/start", {
    method: "POST",
    body: JSON.stringify({ contract_id: contractId, device_id: randomUUID(), started_at: "2026-12-14T09:29:00.000Z", task_name: "واجهة الدفع" }),
  });
  assert.equal(response.status, 200);
  const body = await json(response);
  assert.equal(typeof body.session_id, "string");
  return body.session_id;
}

function uploadSegments(sessionId: string, segments: Record<string, unknown>[], contractId = 101): Promise<Response> {
  return api(service, token, "/segments/batch", {
    method: "POST",
    body: JSON.stringify({ session_id: sessionId, contract_id: contractId, segments }),
  });
}

describe("bearer checks", () => {
  it("answers 401 without a token, with an unknown, an expired or a logged-out one", async () => {
    assert.equal((await api(service, null, "/contracts")).status, 401);
    assert.equal((await api(service, "at_unknown", "/contracts")).status, 401);
    for (const path of ["/sessions/start", "/segments/batch", "/screenshots/batch", "/auth/logout"]) {
      assert.equal((await api(service, null, path, { method: "POST", body: "{}" })).status, 401, path);
    }

    const session = await signIn(service);
    assert.equal((await api(service, session.access_token, "/contracts")).status, 200);
    await control(service, "POST", "/tokens/expire", { kind: "access" });
    const expired = await api(service, session.access_token, "/contracts");
    assert.equal(expired.status, 401);
    assert.match(expired.headers.get("www-authenticate")!, /invalid_token/);

    // The refresh token still works after the access token expired; logout then ends both.
    const refreshed = await json(
      await fetch(service.tokenEndpoint, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ grant_type: "refresh_token", client_id: CLIENT_ID, refresh_token: session.refresh_token }),
      }),
    );
    const logout = await api(service, refreshed.access_token, "/auth/logout", {
      method: "POST",
      body: JSON.stringify({ refresh_token: refreshed.refresh_token, client_id: CLIENT_ID }),
    });
    assert.equal(logout.status, 204);
    assert.equal((await api(service, refreshed.access_token, "/contracts")).status, 401);
    const afterLogout = await fetch(service.tokenEndpoint, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ grant_type: "refresh_token", client_id: CLIENT_ID, refresh_token: refreshed.refresh_token }),
    });
    assert.equal(afterLogout.status, 400);
    token = (await signIn(service)).access_token;
  });
});

describe("records", () => {
  it("serves contracts (one without funds), config and version", async () => {
    const contracts = await json(await api(service, token, "/contracts"));
    assert.ok(contracts.length >= 3);
    assert.ok(contracts.every((c: any) => Number.isInteger(c.id) && typeof c.week_summary.used_minutes === "number"));
    const blocked = contracts.filter((c: any) => c.funds_ok === false);
    assert.equal(blocked.length, 1);
    assert.equal(typeof blocked[0].block_reason, "string");

    const config = await json(await api(service, token, "/config"));
    assert.equal(config.screenshot_interval_minutes, 10);
    const version = await json(await api(service, token, "/version"));
    assert.equal(version.latest_version, "1.1.0");
    assert.equal(version.force_update, false);

    const refused = await api(service, token, "/sessions/start", {
      method: "POST",
      body: JSON.stringify({ contract_id: blocked[0].id, device_id: randomUUID(), started_at: "2026-12-14T09:29:00.000Z" }),
    });
    assert.equal(refused.status, 403);
    assert.equal((await json(refused)).message, blocked[0].block_reason);
  });

  it("checks session and segment bodies field by field", async () => {
    const badStart = await api(service, token, "/sessions/start", {
      method: "POST",
      body: JSON.stringify({ contract_id: "101", device_id: "x", started_at: "2026-12-14 09:29", task_name: " padded " }),
    });
    assert.equal(badStart.status, 422);
    assert.deepEqual(Object.keys((await json(badStart)).errors).sort(), ["contract_id", "device_id", "started_at", "task_name"]);

    const sessionId = await startSession();
    const cases: [string, Response, string][] = [
      ["unknown session", await uploadSegments("ses_none", [segmentRecord()]), "session_id"],
      ["other contract", await uploadSegments(sessionId, [segmentRecord()], 102), "contract_id"],
      ["fractional duration", await uploadSegments(sessionId, [segmentRecord({ duration_seconds: 1.5 })]), "segments[0].duration_seconds"],
      ["flat activity", await uploadSegments(sessionId, [segmentRecord({ activity: undefined, keyboard_count: 1 })]), "segments[0].activity"],
      ["percent above 100", await uploadSegments(sessionId, [segmentRecord({ activity: { keyboard_count: 0, mouse_count: 0, active_percent: 101, idle_seconds: 0 } })]), "segments[0].activity.active_percent"],
    ];
    for (const [name, response, field] of cases) {
      assert.equal(response.status, 422, name);
      assert.ok(field in (await json(response)).errors, name);
    }
    assert.equal((await control(service, "GET", "/received")).counts.segment_uploads, 0);
  });
});

describe("uploads and the work diary", () => {
  it("stores segments and screenshots, checking each PNG and its SHA-256, and builds the diary from them", async () => {
    const sessionId = await startSession();
    const segment = segmentRecord();
    assert.equal((await uploadSegments(sessionId, [segment])).status, 200);
    // A repeated upload names the same segment.
    assert.equal((await uploadSegments(sessionId, [segment])).status, 200);

    const pngs = [pngImage(64, 40), pngImage(32, 20)];
    const good = screenshotForm(
      pngs.map((png) => ({ contract_id: 101, segment_local_uuid: segment.local_uuid as string, captured_at: "2026-12-14T09:40:00.000Z", png })),
    );
    const upload = await api(service, token, "/screenshots/batch", { method: "POST", body: good.form });
    assert.equal(upload.status, 200, await upload.clone().text());

    const other = pngImage(8, 8);
    const rejected: [string, ReturnType<typeof screenshotForm>, RegExp][] = [
      ["sha mismatch", screenshotForm([{ contract_id: 101, segment_local_uuid: randomUUID(), captured_at: "2026-12-14T09:40:00.000Z", png: other, sha256: sha256Hex(pngs[0]!) }]), /corrupt.*SHA-256/],
      ["not a PNG", screenshotForm([{ contract_id: 101, segment_local_uuid: randomUUID(), captured_at: "2026-12-14T09:40:00.000Z", png: Buffer.concat([Buffer.from("GIF89a"), other]), width: 8, height: 8 }]), /corrupt.*signature/],
      ["size mismatch", screenshotForm([{ contract_id: 101, segment_local_uuid: randomUUID(), captured_at: "2026-12-14T09:40:00.000Z", png: other, width: 9 }]), /8x8/],
    ];
    for (const [name, { form }, message] of rejected) {
      const response = await api(service, token, "/screenshots/batch", { method: "POST", body: form });
      assert.equal(response.status, 422, name);
      assert.match((await json(response)).message, message, name);
    }

    const received = await control(service, "GET", "/received");
    assert.equal(received.segments.length, 1);
    assert.equal(received.segments[0].received_count, 2);
    assert.deepEqual(
      received.screenshots.map((s: any) => [s.local_uuid, s.sha256, s.byte_length, s.monitor_index]),
      pngs.map((png, i) => [good.uuids[i], sha256Hex(png), png.length, i]),
    );

    const diary = await json(await api(service, token, "/work-diary?contract_id=101&week=2026-W51"));
    assert.deepEqual(
      diary.days.map((d: any) => d.date),
      ["2026-12-14", "2026-12-15", "2026-12-16", "2026-12-17", "2026-12-18", "2026-12-19", "2026-12-20"],
    );
    const monday = diary.days[0];
    assert.equal(monday.total_minutes, 10);
    assert.equal(monday.locked, false);
    const [entry] = monday.segments;
    assert.equal(entry.local_uuid, segment.local_uuid);
    assert.deepEqual(entry.time_range, { start: segment.started_at, end: segment.ended_at });
    assert.equal(entry.duration_minutes, 10);
    assert.equal(entry.activity_percent, 64);
    assert.equal(entry.screenshots.length, 2);
    const thumb = await fetch(entry.screenshots[0].thumb_url);
    assert.equal(thumb.headers.get("content-type"), "image/png");
    assert.ok(Buffer.from(await thumb.arrayBuffer()).equals(pngs[0]!));

    const contracts = await json(await api(service, token, "/contracts"));
    assert.deepEqual(contracts.find((c: any) => c.id === 101).week_summary, { used_minutes: 10, remaining_minutes: 2390 });

    const empty = await json(await api(service, token, "/work-diary?contract_id=101&week=2026-W50"));
    assert.ok(empty.days.every((d: any) => d.total_minutes === 0 && d.segments.length === 0));
    assert.equal((await api(service, token, "/work-diary?contract_id=101&week=2026-W54")).status, 422);
    assert.equal((await api(service, token, "/work-diary?contract_id=999&week=2026-W51")).status, 404);
  });
});

describe("CORS for the program's origin", () => {
  it("answers the preflight and marks every answer, failures included", async () => {
    const preflight = await fetch(`${service.apiBase}/segments/batch`, {
      method: "OPTIONS",
      headers: { Origin: "app://localhost", "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "authorization,content-type" },
    });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers.get("access-control-allow-origin"), "app://localhost");
    assert.match(preflight.headers.get("access-control-allow-headers")!, /Authorization/);
    assert.match(preflight.headers.get("access-control-allow-methods")!, /POST/);

    const foreign = await fetch(`${service.apiBase}/contracts`, {
      method: "OPTIONS",
      headers: { Origin: "https://evil.test", "Access-Control-Request-Method": "GET" },
    });
    assert.equal(foreign.status, 403);
    assert.equal(foreign.headers.get("access-control-allow-origin"), null);

    for (const [path, status] of [["/contracts", 200], ["/nothing", 404]] as const) {
      const answer = await fetch(`${service.apiBase}${path}`, { headers: { Origin: "app://localhost", Authorization: `Bearer ${token}` } });
      assert.equal(answer.status, status);
      assert.equal(answer.headers.get("access-control-allow-origin"), "app://localhost");
    }
    const tokenFailure = await fetch(service.tokenEndpoint, { method: "POST", headers: { Origin: "app://localhost" } });
    assert.equal(tokenFailure.status, 400);
    assert.equal(tokenFailure.headers.get("access-control-allow-origin"), "app://localhost");
  });
});
