// The settings screen in its own window: the service's policies, the device identifier made once and
// shown again unchanged after the page loads anew, and sign-out, which reaches the service with the live
// refresh token whichever window renewed it last, ends at /auth in every window and leaves no session in
// storage for the next start.

import assert from "node:assert/strict";
import { test } from "node:test";
import { openAppWindow, saveScreen, signIn, storedSession } from "../lib/flows.ts";
import { TEST_TIMEOUT_MS, scenario, serviceForFile } from "../lib/harness.ts";
import type { AppPage } from "../lib/devtools.ts";
import { Program } from "../lib/program.ts";
import { waitFor, within } from "../lib/wait.ts";

const service = serviceForFile();

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// The advanced section: the identifier shown in the row of its title, and the server policies' rows.
async function advancedSection(page: AppPage): Promise<{ deviceId: string; policies: Record<string, string> }> {
  await page.click("متقدم");
  await page.waitForText("سياسات الخادم");
  return page.waitFor(
    "the device identifier and the policies",
    `(() => {
      const norm = (s) => (s ?? "").replace(/\\s+/g, " ").trim();
      const title = [...document.querySelectorAll("p")].find((p) => norm(p.innerText) === "معرف الجهاز");
      const deviceId = title && title.nextElementSibling ? norm(title.nextElementSibling.innerText) : "";
      const policies = Object.fromEntries([...document.querySelectorAll("dt")].map((dt) => [norm(dt.innerText), norm(dt.nextElementSibling?.innerText)]));
      return deviceId !== "" && Object.keys(policies).length === 3 && { deviceId, policies };
    })()`,
  );
}

test("settings: policies from the service, a device identifier that stays, sign-out to /auth with the session cleared", { timeout: TEST_TIMEOUT_MS }, (t) =>
  scenario(t, service(), async (app) => {
    const { config } = await service().seed();
    await service().setSeed({ config: { ...config, screenshot_random_offset_seconds: 45 } });
    const tracker = await signIn(app);
    const signedIn = await storedSession(tracker);
    assert.ok(signedIn?.refreshToken, "no refresh token stored after the sign-in");

    const settings = await openAppWindow(app, tracker, "settings");
    await settings.waitForRoute("/settings");
    await settings.waitForText("مسجل الدخول باسم: سارة المطيري");

    const first = await advancedSection(settings);
    assert.match(first.deviceId, UUID_V4);
    assert.equal(await settings.localStorage("velkor-device-id"), first.deviceId);
    assert.deepEqual(first.policies, {
      "مدة المقطع": "10 دقيقة",
      "سياسة اللقطات": "10 دقيقة + عشوائية 45 ثانية",
      "النشاط المنخفض": "5 دقيقة خمول",
    });
    await saveScreen(settings, "settings-advanced");

    // Made once: the page loaded anew shows the same identifier, and nothing made another.
    await settings.reload();
    await settings.waitForRoute("/settings");
    assert.equal((await advancedSection(settings)).deviceId, first.deviceId);
    assert.equal(await settings.localStorage("velkor-device-id"), first.deviceId);
    await settings.click("المظهر");
    await settings.waitForText("الوضع الداكن");
    await saveScreen(settings, "settings");

    await settings.click("تسجيل الخروج");
    await settings.waitForRoute("/auth");
    await service().waitForCounts({ logouts: 1 });
    const { logouts } = await service().received();
    assert.deepEqual(
      logouts.map((l) => ({ refresh_token: l.refresh_token, client_id: l.client_id, revoked: l.refresh_token_revoked })),
      [{ refresh_token: signedIn.refreshToken, client_id: "velkor-tracker-desktop", revoked: true }],
    );
    assert.deepEqual(await storedSession(settings), { accessToken: null, refreshToken: null, expiresAt: null, user: null });
    // The tracker window follows at once, without loading its page again.
    await tracker.waitForRoute("/auth");
    assert.equal(await settings.localStorage("velkor-device-id"), first.deviceId, "sign-out keeps the device identifier");
  }),
);

const SIGNED_OUT = { accessToken: null, refreshToken: null, expiresAt: null, user: null };

test("settings: a sign-out after the tracker renewed revokes the live token and ends the session in every window", { timeout: TEST_TIMEOUT_MS }, (t) =>
  scenario(t, service(), async (app) => {
    const tracker = await signIn(app);
    const first = await storedSession(tracker);
    const settings = await openAppWindow(app, tracker, "settings");
    await settings.waitForText("مسجل الدخول باسم: سارة المطيري");
    // One lock manager for the pages of all windows: a lock the tracker's page holds is held for the settings page.
    await tracker.evaluate(`(navigator.locks.request("probe", () => new Promise((release) => (window.releaseProbe = release))), true)`);
    await settings.waitFor("the tracker's lock", `navigator.locks.query().then((state) => state.held.some((lock) => lock.name === "probe"))`);
    await tracker.evaluate("(window.releaseProbe(), true)");
    await tracker.evaluate("(window.notLoadedAgain = true)");

    // From here a rotated refresh token is refused at once, and the access token both windows read at their
    // start opens nothing. The tracker's next request (a focus refetch) renews.
    await service().setSettings({ refresh_reuse_grace_seconds: 0 });
    await service().expireTokens("access");
    await tracker.evaluate(`(window.dispatchEvent(new Event("focus")), true)`);
    await service().waitForCounts({ token_grants_ok: 2 });
    const renewed = await waitFor("the renewed pair stored", async () => {
      const stored = await storedSession(tracker);
      return stored?.refreshToken !== first?.refreshToken && stored;
    });

    await settings.click("تسجيل الخروج");
    await service().waitForCounts({ logouts: 1 });
    const { logouts } = await service().received();
    assert.deepEqual(
      logouts.map((l) => ({ refresh_token: l.refresh_token, revoked: l.refresh_token_revoked })),
      [{ refresh_token: renewed.refreshToken, revoked: true }],
    );
    await settings.waitForRoute("/auth");
    await tracker.waitForRoute("/auth");
    assert.equal(await tracker.evaluate("window.notLoadedAgain === true"), true, "the tracker window's page was loaded again");
    assert.deepEqual(await storedSession(tracker), SIGNED_OUT);

    await tracker.evaluate(`(window.__VELKOR_SHELL__.invoke("plugin:process|exit", { code: 0 }), true)`);
    await within("the program to exit", app.exited, 30_000);
    const next = await Program.launch(app.root);
    try {
      const again = await next.window("tracker");
      await again.waitForRoute("/auth");
      assert.deepEqual(await storedSession(again), SIGNED_OUT);
    } finally {
      await next.stop();
    }
  }),
);
