import { after, afterEach, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import type { DevService } from "../src/service.ts";
import { api, control, segmentRecord, signIn, startTestService } from "./helpers.ts";

let service: DevService;
let token: string;
before(async () => {
  service = await startTestService();
  token = (await signIn(service)).access_token;
});
afterEach(() => control(service, "DELETE", "/faults"));
after(() => service.close());

function networkCode(error: unknown): string | undefined {
  return ((error as { cause?: { code?: string } }).cause ?? {}).code;
}

describe("failure injection", () => {
  it("answers the next N matching requests with the given status and body, then recovers", async () => {
    await control(service, "POST", "/faults", [
      { count: 2, status: 503, path: "/api/tracker/v2/config" },
      { count: 1, status: 500, body: { message: "disk full on the storage node" }, method: "GET", path: "/api/tracker/v2/version" },
    ]);
    // A preflight does not use up a rule, so the script sees the injected status itself.
    const preflight = await fetch(`${service.apiBase}/config`, {
      method: "OPTIONS",
      headers: { Origin: "app://localhost", "Access-Control-Request-Method": "GET" },
    });
    assert.equal(preflight.status, 204);

    assert.equal((await api(service, token, "/contracts")).status, 200);
    const first = await api(service, token, "/config", { headers: { Origin: "app://localhost" } });
    assert.equal(first.status, 503);
    assert.equal(first.headers.get("access-control-allow-origin"), "app://localhost");
    assert.equal((await first.json()).message, "injected failure 503");
    assert.equal((await api(service, token, "/config")).status, 503);
    assert.equal((await api(service, token, "/config")).status, 200);

    const version = await api(service, token, "/version");
    assert.equal(version.status, 500);
    assert.deepEqual(await version.json(), { message: "disk full on the storage node" });
    assert.equal((await api(service, token, "/version")).status, 200);

    const rules = (await control(service, "GET", "/faults")).rules;
    assert.deepEqual(rules.map((r: any) => [r.hits, r.remaining]), [[2, 0], [1, 0]]);

    const log = (await control(service, "GET", "/received/requests")).requests;
    assert.equal(log.filter((r: any) => r.fault === "status").length, 3);
    // A rate limit or a busy service says when to come back.
    await control(service, "POST", "/faults", { status: 429, retry_after: 30, path: "/api/tracker/v2/contracts" });
    const limited = await api(service, token, "/contracts");
    assert.deepEqual([limited.status, limited.headers.get("retry-after")], [429, "30"]);
    assert.equal((await api(service, token, "/contracts")).headers.get("retry-after"), null);
  });

  it("delays an answer, and drops a connection without answering", async () => {
    await control(service, "POST", "/faults", { count: 1, delay_ms: 300, path: "/api/tracker/v2/contracts" });
    const started = performance.now();
    assert.equal((await api(service, token, "/contracts")).status, 200);
    assert.ok(performance.now() - started >= 290);

    await control(service, "POST", "/faults", { count: 1, drop: true });
    await assert.rejects(api(service, token, "/contracts"), (error: unknown) => {
      assert.ok(error instanceof TypeError);
      return true;
    });
    assert.equal((await api(service, token, "/contracts")).status, 200);

    for (const bad of [
      { count: 1 },
      { count: 0, status: 500 },
      { status: 500, drop: true },
      { status: 99 },
      { drop: true, retry_after: 5 },
      { status: 503, retry_after: -1 },
    ]) {
      const response = await fetch(`${service.controlBase}/faults`, { method: "POST", body: JSON.stringify(bad) });
      assert.equal(response.status, 400, JSON.stringify(bad));
    }
  });

  it("goes offline so that connections are refused, and comes back on the same port", async () => {
    await control(service, "POST", "/offline", {});
    await assert.rejects(api(service, token, "/contracts"), (error: unknown) => networkCode(error) === "ECONNREFUSED");
    assert.equal((await control(service, "GET", "/state")).public_online, false);
    await control(service, "POST", "/online");
    assert.equal((await api(service, token, "/contracts")).status, 200);
  });
});

describe("reading what was received", () => {
  it("waits until the service has received what a test expects, or times out", async () => {
    const waiting = control(service, "GET", "/wait?session_starts=1&segments=1&timeout_ms=10000");
    const start = await api(service, token, "/sessions/start", {
      method: "POST",
      body: JSON.stringify({ contract_id: 101, device_id: randomUUID(), started_at: new Date().toISOString() }),
    });
    const { session_id } = await start.json();
    await api(service, token, "/segments/batch", {
      method: "POST",
      body: JSON.stringify({ session_id, contract_id: 101, segments: [segmentRecord()] }),
    });
    const { counts } = await waiting;
    assert.equal(counts.segments, 1);

    const timedOut = await fetch(`${service.controlBase}/wait?screenshots=1&timeout_ms=50`);
    assert.equal(timedOut.status, 408);

    await control(service, "PATCH", "/contracts/101", { funds_ok: false, block_reason: "نفد الرصيد" });
    const contracts = await (await api(service, token, "/contracts")).json();
    assert.equal(contracts.find((c: any) => c.id === 101).funds_ok, false);

    await control(service, "POST", "/reset");
    const received = await control(service, "GET", "/received");
    assert.deepEqual([received.segments, received.session_starts, received.token_grants], [[], [], []]);
    assert.equal((await control(service, "GET", "/seed")).contracts.find((c: any) => c.id === 101).funds_ok, true);
    assert.equal((await api(service, token, "/contracts")).status, 401);
  });
});
