// Sign-in through the default browser and the loopback listener: a person first refuses in the
// browser, sees why, tries again and allows; the window moves on to the contracts with the session
// stored, the service accepts it, and it outlives a reload of the page, and a renewed session outlives
// the desktop's log-out.

import assert from "node:assert/strict";
import { test } from "node:test";
import { SIGN_IN_BUTTON, signIn, storedSession } from "../lib/flows.ts";
import { TEST_TIMEOUT_MS, scenario, serviceForFile } from "../lib/harness.ts";
import { Program, type OpenedAddress } from "../lib/program.ts";
import { waitFor, within } from "../lib/wait.ts";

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

test(
  "sign-in: a session renewed just before the desktop's log-out ends the program is the one the next start holds",
  { timeout: TEST_TIMEOUT_MS },
  (t) =>
    scenario(t, service(), async (app) => {
      const tracker = await signIn(app);
      const first = await storedSession(tracker);
      assert.ok(first?.refreshToken);

      // The access token expires; the contracts' next request renews it and the page stores the new pair.
      await service().expireTokens("access");
      await tracker.reload();
      const renewed = await waitFor("the renewed session in local storage", async () => {
        const session = await storedSession(tracker);
        return session?.refreshToken && session.refreshToken !== first.refreshToken ? session : null;
      });

      // What a log-out or a shutdown sends, right after the page stored it (systemd ends a session scope
      // with SIGTERM and SIGHUP at once): the program ends as when its window is closed.
      process.kill(app.pid!, "SIGTERM");
      process.kill(app.pid!, "SIGHUP");
      assert.deepEqual(await within("the program to end", app.exited, 30_000), { code: 0, signal: null });

      const again = await Program.launch(app.root);
      try {
        // Signed in, a start opens the tracker's list of contracts.
        const page = await again.window("tracker");
        await page.waitForRoute("/tracker");
        assert.equal((await storedSession(page))?.refreshToken, renewed.refreshToken);
        const grants = (await service().received()).token_grants.map((g) => `${g.grant_type} ${g.ok}`);
        assert.deepEqual(grants, ["authorization_code true", "refresh_token true"], "signed in with the renewed tokens as they were");
      } finally {
        await again.stop();
      }
    }),
);
