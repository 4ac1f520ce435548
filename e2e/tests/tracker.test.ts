// The tracker screen over a work session: the first capture uploaded at once with its notifications;
// a capture made offline kept in the queue with its file and sent when the network is back; and a
// service that keeps answering 500, whose entries become dead letters after five counted failures
// and are purged by "حذف الكل".

import assert from "node:assert/strict";
import { test } from "node:test";
import { captionValue, captureFiles, isPng, sha256Hex } from "../lib/flows.ts";
import { TEST_TIMEOUT_MS, deadlinesWithRuns, scenario, serviceForFile } from "../lib/harness.ts";
import { Notifications } from "../lib/notifications.ts";
import {
  CONTRACT_ID,
  CONTRACT_TITLE,
  IDLE_CLOCK,
  SCREENSHOTS_PATH,
  SEGMENTS_PATH,
  TEXTS,
  accountForRuns,
  alerts,
  fileExists,
  letTimePass,
  openTracker,
  queueRows,
  reuploadUntil,
  sessionClock,
  startSession,
  startTracking,
  stopSession,
  waitForAlert,
  waitForPending,
} from "../lib/tracker.ts";
import { GiveUp, waitFor } from "../lib/wait.ts";

const service = serviceForFile();

// The program runs on UTC here, so a time shown as HH:mm is the ISO text's.
const UTC = { env: { TZ: "UTC" } };
const hhmm = (iso: string) => iso.slice(11, 16);
const captureReadyBody = (iso: string) => `عقد: ${CONTRACT_TITLE} • ${hhmm(iso)} • جاهزة للمراجعة`;

function pngSize(png: Buffer): { width: number; height: number } {
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20) };
}

test("tracker: a started session's first capture reaches the service at once, with both notifications; stop", { timeout: TEST_TIMEOUT_MS }, (t) =>
  scenario(
    t,
    service(),
    async (app) => {
      const notifications = await Notifications.mark();
      const { tracker, runs } = await openTracker(app);
      assert.equal(await sessionClock(tracker), IDLE_CLOCK);
      await startSession(tracker);
      await service().waitForCounts({ session_starts: 1, segments: 1, screenshots: 1 });
      await runs.ended(1);

      const { session_starts, segments, screenshots } = await service().received();
      const [session, segment, shot] = [session_starts[0]!, segments[0]!, screenshots[0]!];
      assert.equal(session.contract_id, CONTRACT_ID);
      assert.equal(segment.session_id, session.session_id);
      assert.equal(segment.contract_id, CONTRACT_ID);
      // The first run covers the time since the program started, never less than a minute.
      assert.equal(segment.duration_seconds, 60);
      assert.equal(Date.parse(segment.ended_at) - Date.parse(segment.started_at), 60_000);
      assert.equal(shot.segment_local_uuid, segment.local_uuid);
      assert.equal(shot.captured_at, segment.ended_at);
      // The stored image is a PNG of the whole display, and its digest is the one the program sent.
      const png = await service().screenshotPng(shot.local_uuid);
      assert.ok(isPng(png));
      assert.equal(sha256Hex(png), shot.sha256);
      assert.deepEqual(pngSize(png), { width: shot.width, height: shot.height });
      assert.deepEqual({ width: shot.width, height: shot.height }, { width: 1920, height: 1080 });

      for (const body of [`بدأت تتبع عقد: ${CONTRACT_TITLE}`, captureReadyBody(segment.ended_at)]) {
        const shown = await notifications.waitFor(`"${body}"`, (n) => n.body === body);
        assert.equal(shown.summary, "Velkor Tracker");
        assert.equal(shown.appName, "Velkor Tracker");
      }

      // On the screen: the run's capture as the preview, its time, the upload settled and the work of
      // today from the diary fetched again after the upload; the clock runs.
      await tracker.waitFor("the local preview", `document.querySelector('img[alt="Latest capture (local)"]')?.naturalWidth === 1920`);
      assert.equal(await captionValue(tracker, "آخر لقطة"), hhmm(segment.ended_at));
      assert.equal(await captionValue(tracker, "الرفع الحالي"), "جاهز");
      await tracker.waitForText(`${hhmm(segment.started_at)} - ${hhmm(segment.ended_at)}`);
      assert.equal(await captionValue(tracker, "منجز اليوم"), "1د");
      await waitFor("the session clock to run", async () => /^00 س · 00 د · (0[1-9]|[1-5]\d) ث$/.test(await sessionClock(tracker)));
      assert.deepEqual(await alerts(tracker), []);

      // Uploaded directly: no queue rows, and the capture file is deleted.
      assert.deepEqual(await queueRows(app), { segments: [], screenshots: [] });
      assert.deepEqual(await captureFiles(app), []);

      await stopSession(tracker);
      const stopped = await service().received();
      assert.deepEqual(stopped.session_stops.map((s) => s.session_id), [session.session_id]);
      assert.equal(await sessionClock(tracker), IDLE_CLOCK);
      assert.equal((await accountForRuns(app, service(), runs.begun)).atService.segments, runs.begun);
    },
    UTC,
  ),
);

test("tracker: offline, a capture waits in the queue with its file; back online, the pass sends both and the file goes", { timeout: deadlinesWithRuns(1).test }, (t) =>
  scenario(
    t,
    service(),
    async (app) => {
      const notifications = await Notifications.mark();
      const { tracker, runs } = await startTracking(app);
      await service().waitForCounts({ segments: 1, screenshots: 1 });

      // The network goes: the engine reports it (navigator.onLine, the offline event) and the service
      // refuses connections.
      await service().goOffline();
      await tracker.emulateOffline(true);
      await tracker.waitForText(TEXTS.offline);
      assert.equal(await captionValue(tracker, "اتصال ومزامنة"), "غير متصل");

      await runs.byTask("مراجعة التصميم");
      const queued = await queueRows(app);
      assert.equal(queued.segments.length, 1);
      assert.equal(queued.screenshots.length, 1);
      const [segment, shot] = [queued.segments[0]!, queued.screenshots[0]!];
      assert.deepEqual(
        { memo: segment.memo, status: segment.status, attempts: segment.attempts, last: segment.last_attempt_at, contract: segment.contract_id },
        { memo: "مراجعة التصميم", status: "pending", attempts: 0, last: null, contract: CONTRACT_ID },
      );
      assert.deepEqual(
        { segment: shot.segment_local_uuid, status: shot.status, attempts: shot.attempts, width: shot.width },
        { segment: segment.local_uuid, status: "pending", attempts: 0, width: 1920 },
      );
      assert.ok(await fileExists(shot.file_path), `the capture file ${shot.file_path} is on disk`);
      assert.ok((await captureFiles(app)).some((name) => shot.file_path.endsWith(`/${name}`)));
      await waitForPending(tracker, 1, 1);
      await tracker.waitForText("سيتم حفظ اللقطات محلياً ورفعها عند عودة الاتصال (1 شرائح، 1 لقطة)");
      const snapshot = await tracker.invoke<{ segments: { local_uuid: string }[]; screenshots: { local_uuid: string }[] }>("queue_snapshot");
      assert.deepEqual([snapshot.segments.map((s) => s.local_uuid), snapshot.screenshots.map((s) => s.local_uuid)], [[segment.local_uuid], [shot.local_uuid]]);

      // Back online: the online event's pass sends the segment, then the screenshot.
      await service().goOnline();
      await tracker.emulateOffline(false);
      const received = await waitFor("the queued segment and screenshot at the service", async () => {
        const now = await service().received();
        return now.segments.some((s) => s.local_uuid === segment.local_uuid) && now.screenshots.some((s) => s.local_uuid === shot.local_uuid) && now;
      });
      const sent = received.segments.find((s) => s.local_uuid === segment.local_uuid)!;
      assert.deepEqual({ memo: sent.memo, session: sent.session_id }, { memo: "مراجعة التصميم", session: segment.session_id });
      assert.equal(sha256Hex(await service().screenshotPng(shot.local_uuid)), shot.sha256);

      // The rows are marked uploaded and leave the snapshot; the capture file is deleted.
      await waitForPending(tracker, 0, 0);
      assert.equal(await captionValue(tracker, "اتصال ومزامنة"), "متصل الآن");
      assert.ok(!(await tracker.bodyText()).includes(TEXTS.offline));
      const after = await queueRows(app);
      assert.deepEqual([after.segments.map((s) => s.status), after.screenshots.map((s) => s.status)], [["uploaded"], ["uploaded"]]);
      assert.deepEqual(await tracker.invoke("queue_snapshot"), { segments: [], screenshots: [] });
      assert.equal(await fileExists(shot.file_path), false, "the uploaded capture's file is deleted");

      await runs.ended(runs.begun);
      await stopSession(tracker);
      const account = await accountForRuns(app, service(), runs.begun);
      // Every run, the offline one included, told the person its capture is ready.
      const ready = (await notifications.list()).filter((n) => n.body.startsWith(`عقد: ${CONTRACT_TITLE} • `) && n.summary === "Velkor Tracker");
      assert.equal(ready.length, account.runs);
    },
    { ...UTC, timeoutMs: deadlinesWithRuns(1).scenario },
  ),
);

test("tracker: a service that keeps answering 500 makes dead letters after five counted failures; حذف الكل purges them", { timeout: deadlinesWithRuns(1).test }, (t) =>
  scenario(
    t,
    service(),
    async (app) => {
      const refusal = { status: 500, count: 1000, body: { message: "Server Error" } };
      await service().addFaults({ ...refusal, path: SEGMENTS_PATH }, { ...refusal, path: SCREENSHOTS_PATH });
      const { tracker, runs } = await openTracker(app);

      // The session's first run fails at its upload: a placeholder pair takes its place in the queue.
      await startSession(tracker);
      await runs.ended(1);
      await waitForAlert(tracker, "Server Error");
      // A second run, offline, keeps its own segment and screenshot with the capture file.
      await tracker.emulateOffline(true);
      await runs.byTask("كتابة الاختبارات");
      const stored = await queueRows(app);
      assert.deepEqual(
        stored.screenshots.map((s) => s.file_path === ""),
        [true, false],
        "the placeholder has no file, the offline capture has one",
      );
      const capture = stored.screenshots[1]!.file_path;

      // Back online, the online event starts the first pass; each further pass comes once the entries'
      // waits are over. Every refusal is counted; the placeholder screenshot is set aside at once.
      await tracker.emulateOffline(false);
      for (let pass = 1; pass <= 5; pass++) {
        if (pass > 1) await letTimePass(app, 100_000);
        await reuploadUntil(tracker, `pass ${pass}: ${pass} counted failure(s) of each entry`, async () => {
          const rows = await queueRows(app);
          const counted = [...rows.segments, rows.screenshots[1]!].map((r) => r.attempts);
          if (counted.some((attempts) => attempts > pass)) throw new GiveUp(`counted too often: ${counted}`);
          return counted.every((attempts) => attempts === pass);
        });
        if (pass === 1) await waitForAlert(tracker, TEXTS.missingScreenshot);
        if (pass < 5) {
          const rows = await queueRows(app);
          assert.deepEqual([...rows.segments, rows.screenshots[1]!].map((r) => r.status), ["pending", "pending", "pending"], `after pass ${pass}`);
        }
      }
      const dead = await queueRows(app);
      assert.deepEqual(
        [...dead.segments, ...dead.screenshots].map((r) => [r.status, r.attempts]),
        [["dead", 5], ["dead", 5], ["dead", 1], ["dead", 5]],
      );
      // Five tries of each entry reached the service, each refused: one more for the first run's upload.
      const refused = (await service().requests()).filter((r) => r.status === 500);
      assert.equal(refused.filter((r) => r.path === SEGMENTS_PATH).length, 1 + 2 * 5);
      assert.equal(refused.filter((r) => r.path === SCREENSHOTS_PATH).length, 5);
      const { counts } = await service().received();
      assert.deepEqual([counts.segments, counts.screenshots], [0, 0]);
      await accountForRuns(app, service(), runs.begun);

      // The dashboard: the banner with its counts, the set-aside screenshot's text, the dialog's lists.
      await waitForAlert(tracker, TEXTS.deadScreenshot);
      const banner = await waitForAlert(tracker, TEXTS.deadBanner);
      assert.ok(banner.some((text) => text.includes("2 شرائح و 2 لقطة تحتاج مراجعة")), JSON.stringify(banner));
      await tracker.click("عرض التفاصيل");
      const dialog = await tracker.waitFor<string>(
        "the dead-letter dialog",
        `document.querySelector('[role="dialog"]')?.innerText.replace(/\\s+/g, " ").trim()`,
      );
      for (const part of ["العناصر الفاشلة (Dead Letter Queue)", "شرائح الوقت (2)", "لقطات الشاشة (2)", "ملف مفقود", `ملف: ${capture.slice(capture.lastIndexOf("/") + 1)}`]) {
        assert.ok(dialog.includes(part), `"${part}" in the dialog "${dialog}"`);
      }
      assert.equal(dialog.split("محاولات: 5").length - 1, 3, dialog);

      // "حذف الكل" purges what died more than a minute ago: at first nothing, a couple of minutes on, all.
      await tracker.click("حذف الكل");
      await tracker.waitFor("the dialog to close", `document.querySelector('[role="dialog"]') === null`);
      assert.equal((await queueRows(app)).segments.length, 2, "entries dead for less than a minute stay");
      await waitForAlert(tracker, TEXTS.deadBanner);
      await letTimePass(app, 120_000);
      await tracker.click("عرض التفاصيل");
      await tracker.click("حذف الكل");
      await tracker.waitFor("the dialog to close", `document.querySelector('[role="dialog"]') === null`);
      await waitFor("the banner to go", async () => !(await alerts(tracker)).some((text) => text.includes(TEXTS.deadBanner)));
      assert.deepEqual(await queueRows(app), { segments: [], screenshots: [] });
      assert.equal(await fileExists(capture), false, "the purged screenshot's capture file is deleted");
      await waitForPending(tracker, 0, 0);
    },
    { ...UTC, timeoutMs: deadlinesWithRuns(1).scenario },
  ),
);
