// Sign-in through the default browser and the loopback listener: a person first refuses in the
// browser, sees why, tries again and allows; the window moves on to the contracts with the session
// stored, the service accepts it, and it outlives a reload of the page.

import assert from "node:assert/strict";
import { test } from "node:test";
import { SIGN_IN_BUTTON, storedSession } from "../lib/flows.ts";
import { TEST_TIMEOUT_MS, scenario, serviceForFile } from "../lib/harness.ts";
import type { OpenedAddress } from "../lib/program.ts";
import { waitFor } from "../lib/wait.ts";

const service = serviceForFile();

function redirectUri(opened: OpenedAddress): string {
  return new URL(opened.url).searchParams.get("redirect_uri") ?? "";
}

// Where the browser went: method, path and status of each page, with the title of the last one.
function journey(opened: OpenedAddress): { steps: string[]; lastTitle: string | null } {
  return {
    steps: opened.visits.map((v) => `${v.method} ${new URL(v.url).pathname} ${v.status}`),
    lastTitle: opened.visits.at(-1)?.title ?? null,
  };
}

test(
  "sign-in: refused once, then allowed in the browser, ends on /contracts with the session stored",
  { timeout: TEST_TIMEOUT_MS },
  (t) =>
    scenario(
      t,
      service(),
      async (app) => {
        const tracker = await app.window("tracker");
        await tracker.waitForRoute("/auth");

        // Refused: the service sends the browser back with the error, and the screen shows its description.
        await tracker.click(SIGN_IN_BUTTON);
        const refused = await app.waitForOpenedAddress("the authorize address", (o) => o.kind === "authorize");
        assert.equal(refused.error, null, `the browser stand-in failed: ${refused.error}`);
        assert.match(redirectUri(refused), /^http:\/\/127\.0\.0\.1:\d+\/callback$/);
        assert.deepEqual(journey(refused), {
          steps: ["GET /oauth/authorize 200", "POST /oauth/authorize 302", "GET /callback 200"],
          lastTitle: "تعذر إكمال الربط",
        });
        await tracker.waitForText("رفض المستخدم ربط التطبيق بحسابه.");
        assert.equal(await tracker.route(), "/auth");
        assert.equal((await service().received()).counts.token_grants, 0, "a refused sign-in must not reach the token endpoint");

        // Allowed: a new listener, the code exchanged for the session, the window on the contracts.
        await tracker.click(SIGN_IN_BUTTON);
        const allowed = await app.waitForOpenedAddress("the second authorize address", (o) => o.kind === "authorize" && o.decision === "allow");
        assert.equal(allowed.error, null, `the browser stand-in failed: ${allowed.error}`);
        assert.deepEqual(journey(allowed), {
          steps: ["GET /oauth/authorize 200", "POST /oauth/authorize 302", "GET /callback 200"],
          lastTitle: "تم ربط الحساب بنجاح",
        });
        assert.notEqual(redirectUri(allowed), redirectUri(refused), "each sign-in listens on a port of its own");
        await tracker.waitForRoute("/contracts", { timeoutMs: 30_000 });

        const { token_grants } = await service().received();
        assert.deepEqual(
          token_grants.map((g) => ({ grant_type: g.grant_type, ok: g.ok, redirect_uri: g.redirect_uri })),
          [{ grant_type: "authorization_code", ok: true, redirect_uri: redirectUri(allowed) }],
        );

        // The record keeps its form, with each token sealed; read back, it is the session.
        const recordText = (await tracker.localStorage("velkor-tracker-auth")) ?? "null";
        const record = JSON.parse(recordText) as { state: Record<string, unknown>; version: number } | null;
        assert.ok(record, "no session stored under velkor-tracker-auth");
        assert.equal(record.version, 2);
        assert.deepEqual(Object.keys(record.state), ["accessToken", "refreshToken", "expiresAt", "user"]);
        const stored = await storedSession(tracker);
        assert.ok(stored);
        for (const key of ["accessToken", "refreshToken"] as const) {
          assert.deepEqual(Object.keys(record.state[key] as object), ["sealed"], `${key} is not sealed`);
          const token = stored[key];
          assert.ok(typeof token === "string" && token !== "", `${key} is not stored`);
          assert.ok(!recordText.includes(token), `${key} in clear text in the record`);
        }
        const seed = await service().seed();
        assert.equal(stored.user?.name, seed.user.name);
        const expiresAt = Date.parse(String(stored.expiresAt));
        assert.ok(expiresAt > Date.now() && expiresAt <= Date.now() + 3600_000, `expiresAt ${String(stored.expiresAt)}`);
        assert.match(String(stored.expiresAt), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

        // The session is the service's: the contracts screen's request with it is answered.
        const contractsAnswered = async () =>
          (await service().requests()).filter((r) => r.method === "GET" && r.path === "/api/tracker/v2/contracts" && r.status === 200).length;
        await waitFor("the service to answer the contracts request", contractsAnswered);

        // The page loads the stored session again: still signed in, and it still opens the contracts.
        const before = await contractsAnswered();
        await tracker.reload();
        await tracker.waitForRoute("/contracts");
        await waitFor("the contracts request after the reload", async () => (await contractsAnswered()) > before);
      },
      { browserDecisions: ["deny", "allow"] },
    ),
);

test(
  "sign-in on a desktop without a default browser fails at once and says so",
  { timeout: TEST_TIMEOUT_MS },
  (t) =>
    scenario(
      t,
      service(),
      async (app) => {
        const tracker = await app.window("tracker");
        await tracker.waitForRoute("/auth");
        await tracker.click(SIGN_IN_BUTTON);
        const opened = await app.waitForOpenedAddress("the authorize address", (o) => o.kind === "authorize");
        assert.equal(opened.decision, "no-browser");
        // Long before the three minutes that the wait for a browser lasts.
        await tracker.waitForText("حدث خطأ غير متوقع أثناء تسجيل الدخول.", { timeoutMs: 15_000 });
        await tracker.waitForText(SIGN_IN_BUTTON);
        assert.equal(await tracker.route(), "/auth");
        assert.equal((await service().received()).counts.token_grants, 0);
      },
      { browserDecisions: ["no-browser"] },
    ),
);
