// The about and updates screen against the stand-in service's HTTPS update server: the version tiles
// from the service's version record with "محدث" when the manifest offers nothing newer; then a signed
// update found, downloaded with its progress shown, installed over the program file and the program
// restarted from it.
//
// Both need the build that trusts the service's test CA (see lib/update-package.ts); without it they
// are skipped.

import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { chmod, copyFile, mkdtemp, readFile, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { captionValue, openAppWindow, saveScreen, sha256Hex, signIn } from "../lib/flows.ts";
import { TEST_TIMEOUT_MS, scenario, serviceForFile } from "../lib/harness.ts";
import type { AppPage } from "../lib/devtools.ts";
import { manifest, signPackage, updateProgram } from "../lib/update-package.ts";

const service = serviceForFile({ updates: true });
const build = updateProgram();
const skip = "skip" in build ? build.skip : false;

// Badge and message once the check at mount has an outcome. The screen shows a generic text for a
// failed check; the updater's own reason (a build that does not trust the test CA fails here) is
// asked for again through the bridge.
async function checkOutcome(page: AppPage): Promise<{ badge: string; message: string }> {
  const outcome = await page.waitFor<{ badge: string; message: string }>(
    "the update check's outcome",
    `(() => {
      const badge = document.querySelector('[data-testid="update-badge"]')?.innerText.trim();
      const message = document.querySelector('[data-testid="update-message"]')?.innerText.trim();
      return badge && badge !== "فحص" && { badge, message };
    })()`,
    { timeoutMs: 30_000 },
  );
  if (outcome.badge === "تنبيه") {
    const reason = await page.invoke("plugin:updater|check").then(
      () => "(it succeeds when asked again)",
      (error: Error) => error.message,
    );
    throw new Error(`the update check failed: ${reason}`);
  }
  return outcome;
}

async function updatesRequested(path: string): Promise<boolean> {
  return (await service().requests()).some((r) => r.server === "updates" && r.method === "GET" && r.path === path && r.status === 200);
}

test("about: the version tiles come from the service's record, and a manifest with nothing newer reads محدث", { timeout: TEST_TIMEOUT_MS, skip }, async (t) => {
  if (!("path" in build)) return;
  const notes = "تحسينات في رفع اللقطات.\n  وإصلاح عرض الأسبوع.";
  await service().setSeed({ version: { latest_version: "1.0.9", latest_build: "2026.12.109", release_notes: notes, force_update: false } });
  // The installed version again: the updater has nothing to offer.
  await service().publishUpdate(manifest("1.1.0", new URL("velkor-tracker-1.1.0", service().manifestUrl!).href, "bm90IHVzZWQ="));
  await scenario(
    t,
    service(),
    async (app) => {
      const tracker = await signIn(app);
      const about = await openAppWindow(app, tracker, "updates");
      await about.waitForRoute("/about");
      assert.deepEqual(await checkOutcome(about), { badge: "محدث", message: "هذا الجهاز يعمل على آخر إصدار منشور حالياً." });
      assert.ok(await updatesRequested("/downloads/tracker/latest.json"), "the manifest was not fetched from the update server");

      assert.equal(await captionValue(about, "الإصدار المثبت"), "1.1.0");
      assert.equal(await captionValue(about, "آخر إصدار متاح"), "1.0.9");
      assert.equal(await captionValue(about, "رقم البناء"), "2026.12.109");
      const text = await about.bodyText();
      assert.ok(text.includes(notes), `the release notes with their line break and spaces in "${text}"`);
      // The service announces another version than the installed one (an older one counts too).
      assert.ok(text.includes("يوجد تحديث أحدث منشور. إذا لم يظهر زر التثبيت المباشر، تحقق من ملف `latest.json` على الخادم."), text);
      assert.ok(!text.includes("تنزيل التحديث وتثبيته"), "an install button without an update");
      await saveScreen(about, "about");
    },
    { program: build.path },
  );
});

interface Shown {
  badge: string;
  message: string;
  bar: string | null;
  progress: string | null;
}

// What the updates box shows: badge, message, the bar's value and the line under it.
const UPDATES_BOX = `(() => {
  const bar = document.querySelector('[role="progressbar"]');
  return {
    badge: document.querySelector('[data-testid="update-badge"]')?.innerText.trim() ?? "",
    message: document.querySelector('[data-testid="update-message"]')?.innerText.trim() ?? "",
    bar: bar ? bar.getAttribute("aria-valuenow") : null,
    progress: bar && bar.nextElementSibling ? bar.nextElementSibling.innerText.trim() : null,
  };
})()`;

test("update: the about screen finds a signed update, installs it over the program file and the program restarts", { timeout: TEST_TIMEOUT_MS, skip }, async (t) => {
  if (!("path" in build)) return;
  // The program runs from a copy, which the install replaces; the package is that program with a
  // trailer (ignored by the loader), so the replaced file can be told from the first one.
  const folder = await mkdtemp(join(tmpdir(), "velkor-e2e-update-"));
  try {
    const program = join(folder, "velkor-tracker");
    await copyFile(build.path, program);
    await chmod(program, 0o755);
    const original = await readFile(program);
    const packageBytes = Buffer.concat([original, Buffer.from(`\nvelkor-e2e-update ${randomUUID()}\n`)]);
    const packageFile = join(folder, "velkor-tracker-1.2.0");
    await writeFile(packageFile, packageBytes);
    const signature = await signPackage(packageFile, "velkor-tracker 1.2.0 e2e");
    const name = "velkor-tracker-1.2.0";
    await service().publishUpdate(manifest("1.2.0", new URL(name, service().manifestUrl!).href, signature), { [name]: packageBytes });
    const before = await stat(program);

    await scenario(
      t,
      service(),
      async (app) => {
        const tracker = await signIn(app);
        const about = await openAppWindow(app, tracker, "updates");
        await about.waitForRoute("/about");
        assert.deepEqual(await checkOutcome(about), { badge: "جاهز", message: "يوجد تحديث جاهز ويمكن تنزيله وتثبيته من داخل التطبيق." });
        assert.equal(await captionValue(about, "آخر إصدار متاح"), "1.2.0", "the tile shows the version the updater found");
        await saveScreen(about, "about-update-ready");

        // Every state the box goes through goes out as it is shown, so the last ones before the
        // program goes are known too.
        await about.watch("e2e-updates-box", UPDATES_BOX);
        const firstPid = app.pid;
        await about.click("تنزيل التحديث وتثبيته");
        await app.awaitRestart({ timeoutMs: 60_000 });

        const shown = about.watched<Shown>("e2e-updates-box");
        const installing = shown.filter((s) => s.bar !== null);
        assert.ok(installing.length > 0, `no progress bar shown: ${JSON.stringify(shown)}`);
        assert.deepEqual(installing[0], { badge: "0%", message: "جارٍ تنزيل التحديث وتثبيته...", bar: "0", progress: "يتم تجهيز الحزمة الآن." });
        // Started gave the length, the Progress chunks added up to it, Finished changed the message.
        const last = installing.at(-1)!;
        assert.deepEqual(last, { badge: "100%", message: "اكتمل تنزيل التحديث. سيعاد تشغيل التطبيق الآن.", bar: "100", progress: "تم تنزيل 100% من الحزمة." }, JSON.stringify(shown));
        const percents = installing.map((s) => Number(s.bar));
        assert.deepEqual(percents, [...percents].sort((a, b) => a - b), "the progress went back");
        for (const s of installing) {
          assert.equal(s.badge, `${s.bar}%`);
          assert.equal(s.progress, s.bar === "0" ? "يتم تجهيز الحزمة الآن." : `تم تنزيل ${s.bar}% من الحزمة.`);
        }
        assert.ok(!shown.some((s) => s.badge === "تنبيه"), `the install failed: ${JSON.stringify(shown)}`);
        assert.ok(await updatesRequested(`/downloads/tracker/${name}`), "the package was not downloaded");

        // The program file is the package now, put in place by a rename with the program's mode.
        const after = await stat(program);
        assert.notEqual(after.ino, before.ino, "the program file was rewritten in place, not replaced");
        assert.equal(after.mode & 0o7777, before.mode & 0o7777);
        assert.equal(sha256Hex(await readFile(program)), sha256Hex(packageBytes));

        // A new process of the new file came up (awaitRestart found it by its executable and its
        // DevTools endpoint), with its main window.
        assert.notEqual(app.pid, firstPid);
        assert.deepEqual(app.firstExit, { code: 0, signal: null });
        await app.window("tracker", { timeoutMs: 30_000 });
      },
      { program },
    );
  } finally {
    await rm(folder, { recursive: true, force: true });
  }
});
