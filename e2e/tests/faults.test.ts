// Faults end to end, each against the real program in a running work session: a service that
// answers 500 or drops connections, one that stalls, tokens that expire mid-session, the network
// going away during a re-upload pass, the disk filling during a capture, and the process killed
// during a capture run. Each checks what the person is shown and that every run made is still
// accounted for: what the service received plus what queue.db keeps.

import assert from "node:assert/strict";
import { readdir, stat } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { captureFiles, signIn, storedSession } from "../lib/flows.ts";
import { TEST_TIMEOUT_MS, deadlinesWithRuns, scenario, serviceForFile } from "../lib/harness.ts";
import { Notifications } from "../lib/notifications.ts";
import { Program, type LaunchOptions } from "../lib/program.ts";
import { queryDb } from "../lib/queue-db.ts";
import {
  CONTRACTS_PATH,
  CONTRACT_TITLE,
  RESTARTED_RUN_MS,
  SEGMENTS_PATH,
  START,
  TEXTS,
  accountForRuns,
  alerts,
  fileExists,
  openContract,
  openTracker,
  queueRows,
  reuploadNow,
  reuploadUntil,
  startSession,
  startTracking,
  waitForAlert,
  waitForPending,
  type QueueRows,
} from "../lib/tracker.ts";
import { waitFor } from "../lib/wait.ts";

const service = serviceForFile();
const UTC = { TZ: "UTC" };

// Capture notifications sent since the mark: one per run that stored or sent something.
async function readyNotices(notifications: Notifications): Promise<number> {
  return (await notifications.list()).filter((n) => n.summary === "Velkor Tracker" && n.body.startsWith(`عقد: ${CONTRACT_TITLE} • `)).length;
}

async function atService(uuids: string[]): Promise<boolean> {
  const { segments, screenshots } = await service().received();
  const seen = new Set([...segments, ...screenshots].map((record) => record.local_uuid));
  return uuids.every((uuid) => seen.has(uuid));
}

const uuidsOf = (rows: QueueRows) => [...rows.segments, ...rows.screenshots].map((row) => row.local_uuid);
const statuses = (rows: QueueRows) => [...rows.segments, ...rows.screenshots].map((row) => `${row.status}/${row.attempts}`);

test("faults: an upload answered 500 leaves a placeholder; one cut off keeps the run's own records; cut-off re-uploads are not counted; both follow later", { timeout: deadlinesWithRuns(1).test }, (t) =>
  scenario(
    t,
    service(),
    async (app) => {
      const notifications = await Notifications.mark();
      await service().addFaults({ status: 500, count: 1, path: SEGMENTS_PATH, body: { message: "Server Error" } });
      const { tracker, runs } = await startTracking(app);
      assert.deepEqual(await waitForAlert(tracker, "Server Error"), ["Server Error"]);

      // The engine sends a request again on another kept-alive connection when one closes unanswered,
      // as long as it has such connections: enough drops for all of them.
      await service().addFaults({ drop: true, count: 10, path: SEGMENTS_PATH });
      await runs.byTask("تحسين الأداء");
      assert.deepEqual(await waitForAlert(tracker, TEXTS.network), [TEXTS.network]);
      await service().clearFaults();

      // The refused run stored a placeholder pair: a segment of the interval and a screenshot without a
      // file. The cut-off run stored its own segment and screenshot, the capture file kept for them.
      const stored = await queueRows(app);
      assert.deepEqual(stored.segments.map((s) => [s.memo, s.active_percent === 0]), [[null, true], ["تحسين الأداء", true]]);
      assert.equal(stored.segments[0]!.duration_seconds, 600);
      assert.ok(stored.segments[1]!.duration_seconds >= 60 && stored.segments[1]!.duration_seconds < 600, JSON.stringify(stored.segments[1]));
      assert.deepEqual(
        stored.screenshots.map((s) => [s.file_path === "", s.width, s.segment_local_uuid]),
        [[true, 0, stored.segments[0]!.local_uuid], [false, 1920, stored.segments[1]!.local_uuid]],
      );
      assert.ok(await fileExists(stored.screenshots[1]!.file_path));
      assert.deepEqual(await captureFiles(app), [stored.screenshots[1]!.file_path.slice(stored.screenshots[1]!.file_path.lastIndexOf("/") + 1)]);
      await waitForPending(tracker, 2, 2);

      // A pass while the segments' connections are still cut off: they fail as network failures and are
      // not counted; the placeholder screenshot needs no request and is set aside at once, the run's own
      // screenshot goes up.
      await service().addFaults({ drop: true, count: 20, path: SEGMENTS_PATH });
      await reuploadNow(tracker);
      await waitFor("the placeholder set aside, the capture sent", async () => {
        const shots = (await queueRows(app)).screenshots;
        return shots[0]!.status === "dead" && shots[1]!.status === "uploaded";
      });
      await waitForAlert(tracker, TEXTS.missingScreenshot);
      const cutOff = await queueRows(app);
      assert.deepEqual(cutOff.segments.map((s) => [s.status, s.attempts, s.last_attempt_at]), [["pending", 0, null], ["pending", 0, null]]);
      assert.ok((await service().faults())[0]!.hits >= 2, "both segments were tried");
      assert.equal((await service().received()).counts.segments, 0);
      await service().clearFaults();

      // The service answers again: the next pass sends both segments, each once.
      await reuploadUntil(tracker, "both segments at the service", () => atService(stored.segments.map((s) => s.local_uuid)));
      await waitForPending(tracker, 0, 0);
      await waitForAlert(tracker, "0 شرائح و 1 لقطة تحتاج مراجعة");
      const account = await accountForRuns(app, service(), runs.begun);
      assert.deepEqual([account.runs, account.atService.segments, account.placeholders], [2, 2, 1]);
      assert.equal(await readyNotices(notifications), runs.begun);
    },
    { env: UTC, timeoutMs: deadlinesWithRuns(1).scenario },
  ),
);

test("faults: a start stalled past the 30-s time-out fails quietly and the next start works; an upload stalled within its time-out goes through", { timeout: TEST_TIMEOUT_MS }, (t) =>
  scenario(
    t,
    service(),
    async (app) => {
      // The service holds the start past the client's time-out and then drops it unanswered.
      await service().addFaults({ delay_ms: 31_000, drop: true, path: "/api/tracker/v2/sessions/start" });
      const { tracker, runs } = await openTracker(app);
      const startButton = `[...document.querySelectorAll("button")].find((b) => b.innerText.trim() === ${JSON.stringify(START)})?.disabled`;
      await tracker.click(START);
      await tracker.waitFor("the start button to wait for the answer", `${startButton} === true`);
      await tracker.waitFor("the start button to be usable again", `${startButton} === false`, { timeoutMs: 40_000 });
      // The client gave up with its time-out text; the screen shows nothing and no session runs.
      const failure = tracker.messages.find((m) => m.kind === "console.error" && m.text.startsWith("session start failed"));
      assert.ok(failure?.text.includes(TEXTS.timeout), `the time-out text in ${JSON.stringify(failure)}`);
      await tracker.waitForText("جاهز للبدء");
      assert.deepEqual(await alerts(tracker), []);
      assert.equal(runs.begun, 0);
      assert.equal((await service().received()).counts.session_starts, 0);

      // A stall shorter than the 90-s time-out of uploads: the run waits, shows "قيد التنفيذ", and ends well.
      await service().addFaults({ delay_ms: 2_000, path: SEGMENTS_PATH });
      await startSession(tracker);
      await runs.ended(1);
      assert.equal((await service().faults()).find((rule) => rule.path === SEGMENTS_PATH)?.hits, 1);
      await service().waitForCounts({ session_starts: 1, segments: 1, screenshots: 1 });
      assert.deepEqual(await alerts(tracker), []);
      assert.equal((await accountForRuns(app, service(), runs.begun)).atService.screenshots, 1);
    },
    { env: UTC },
  ),
);

test("faults: tokens expiring mid-session: the access token is renewed unseen; an ended sign-in sends the window to sign in, and its run's placeholder follows", { timeout: deadlinesWithRuns(2).test }, (t) =>
  scenario(
    t,
    service(),
    async (app) => {
      const { tracker, runs } = await startTracking(app);

      // The access token expires: the upload's 401 brings one renewal and the same upload again.
      await service().expireTokens("access");
      await runs.byTask("إصلاح الأخطاء");
      await service().waitForCounts({ segments: 2, screenshots: 2 });
      assert.deepEqual(await alerts(tracker), []);
      const renewals = (await service().received()).token_grants.filter((g) => g.grant_type === "refresh_token");
      assert.ok(renewals.length >= 1 && renewals.every((g) => g.ok), JSON.stringify(renewals));
      assert.ok((await service().requests()).some((r) => r.status === 401), "a request met the expired token");

      // Every token expires while the next run's upload is on its way (held at the service, so that
      // the fetches of the contract opened again go before): the renewal is refused, the window's
      // sign-in ends and it shows the sign-in screen; the run keeps its placeholder in the queue.
      await service().addFaults({ delay_ms: 5_000, path: SEGMENTS_PATH });
      await runs.restart("إصلاح الأخطاء مرة أخرى");
      await waitFor("the run's upload held at the service", async () => (await service().faults())[0]!.hits === 1, {
        timeoutMs: RESTARTED_RUN_MS,
      });
      await service().expireTokens("all");
      await tracker.waitForRoute("/auth", { timeoutMs: 30_000 });
      await tracker.waitForText("ربط التطبيق بحسابك");
      assert.equal((await storedSession(tracker))?.accessToken ?? null, null);
      const placeholder = await waitFor("the ended run's placeholder in the queue", async () => {
        const rows = await queueRows(app);
        return rows.segments.length === 1 && rows.screenshots.length === 1 && rows;
      });
      assert.deepEqual(
        [placeholder.segments[0]!.memo, placeholder.screenshots[0]!.file_path, placeholder.screenshots[0]!.segment_local_uuid],
        ["إصلاح الأخطاء مرة أخرى", "", placeholder.segments[0]!.local_uuid],
      );

      // Signed in again, the tracker shows the waiting pair, and a pass sends the segment.
      await signIn(app);
      await openContract(tracker);
      await waitForPending(tracker, 1, 1);
      await reuploadUntil(tracker, "the placeholder segment at the service", () => atService([placeholder.segments[0]!.local_uuid]));
      await waitForAlert(tracker, TEXTS.missingScreenshot);
      await runs.ended(runs.begun);
      assert.equal((await accountForRuns(app, service(), runs.begun)).runs, 3);
    },
    { env: UTC, timeoutMs: deadlinesWithRuns(2).scenario },
  ),
);

// A session whose first run went up, then two runs made offline: four records wait in the queue.
async function queueTwoRunsOffline(app: Program, tasks: [string, string]) {
  const { tracker, runs } = await startTracking(app);
  await tracker.emulateOffline(true);
  for (const task of tasks) await runs.byTask(task);
  const queued = await queueRows(app);
  assert.deepEqual(statuses(queued), ["pending/0", "pending/0", "pending/0", "pending/0"]);
  return { tracker, runs, queued };
}

test("faults: the network goes away during a re-upload pass: nothing is counted, all stays queued and goes out when it is back", { timeout: deadlinesWithRuns(2).test }, (t) =>
  scenario(
    t,
    service(),
    async (app) => {
      const { tracker, runs, queued } = await queueTwoRunsOffline(app, ["المهمة الأولى", "المهمة الثانية"]);

      // The pass's first segment goes through; the service holds the second, and the network goes away
      // under it: the engine goes offline and the service refuses connections and closes open ones.
      // The return also refetches the contracts: that fetch is held as well, so that only the pass talks
      // to the service.
      await service().addFaults(
        { delay_ms: 1, path: SEGMENTS_PATH },
        { delay_ms: 60_000, drop: true, path: SEGMENTS_PATH },
        { delay_ms: 60_000, drop: true, method: "GET", path: CONTRACTS_PATH, count: 10 },
      );
      const failuresBefore = tracker.messages.filter((m) => m.text.startsWith("reupload screenshot failed")).length;
      await tracker.emulateOffline(false);
      await waitFor("the second segment held at the service", async () => (await service().faults())[1]!.hits === 1);
      await service().goOffline();
      await service().clearFaults();
      await tracker.emulateOffline(true);
      await waitFor(
        "the pass to try both screenshots",
        () => tracker.messages.filter((m) => m.text.startsWith("reupload screenshot failed")).length >= failuresBefore + 2,
      );
      const [first, second] = queued.segments;
      assert.ok(await atService([first!.local_uuid]));
      const left = await queueRows(app);
      const byUuid = new Map([...left.segments, ...left.screenshots].map((row) => [row.local_uuid, row]));
      assert.deepEqual(
        [second!.local_uuid, ...queued.screenshots.map((s) => s.local_uuid)].map((uuid) => {
          const row = byUuid.get(uuid)!;
          return [row.status, row.attempts, row.last_attempt_at];
        }),
        [["pending", 0, null], ["pending", 0, null], ["pending", 0, null]],
        "network failures are not counted",
      );
      for (const shot of queued.screenshots) assert.ok(await fileExists(shot.file_path));
      await tracker.waitForText(TEXTS.offline);

      // Back: the online event's pass sends what is left; the capture files go.
      await service().goOnline();
      await tracker.emulateOffline(false);
      await waitFor("every queued record at the service", () => atService(uuidsOf(queued)));
      await waitForPending(tracker, 0, 0);
      for (const shot of queued.screenshots) assert.equal(await fileExists(shot.file_path), false);
      await runs.ended(runs.begun);
      await accountForRuns(app, service(), runs.begun);
    },
    { env: UTC, timeoutMs: deadlinesWithRuns(2).scenario },
  ),
);

test("faults: the disk fills during a capture: the run's placeholder is kept; with no room at all the run leaves nothing; freed, all works again", { timeout: deadlinesWithRuns(3).test }, (t) =>
  scenario(
    t,
    service(),
    async (app) => {
      const { tracker, runs } = await startTracking(app);
      await service().waitForCounts({ segments: 1, screenshots: 1 });

      // No file may grow past the limit: room for the queue's database and its write-ahead log to
      // take a placeholder pair (some 40 KiB), less than one capture of this display.
      const queueBytes = Math.max(...(await Promise.all(["queue.db", "queue.db-wal"].map((name) => stat(join(app.appDataDir, name)).then((s) => s.size)))));
      const limit = queueBytes + 64 * 1024;
      const captureBytes = (await service().received()).screenshots[0]!.byte_length;
      assert.ok(captureBytes > limit + 16 * 1024, `a capture (${captureBytes} bytes) is well above the limit (${limit} bytes)`);
      await app.setFileSizeLimit(limit);
      await runs.byTask("تحديث الوثائق");
      await waitForAlert(tracker, TEXTS.nativeFailure);
      const kept = await queueRows(app);
      assert.deepEqual(
        [kept.segments.map((s) => s.memo), kept.screenshots.map((s) => [s.file_path, s.segment_local_uuid])],
        [["تحديث الوثائق"], [["", kept.segments[0]!.local_uuid]]],
      );
      // The half-written capture file stays where the write stopped, under the passing name it is
      // written to before it takes its digest's.
      const [partial] = (await readdir(join(app.appDataDir, "captures"))).filter((name) => name.endsWith(".part"));
      assert.ok(partial, "the partial capture file");
      assert.equal((await stat(join(app.appDataDir, "captures", partial))).size, limit);

      // The disk entirely full, so that no file may grow at all: the queue refuses the placeholder too,
      // and that run leaves nothing and tells nothing; its failure reaches only the console.
      const notifications = await Notifications.mark();
      const full = Math.max(...(await Promise.all(["queue.db", "queue.db-wal"].map((name) => stat(join(app.appDataDir, name)).then((s) => s.size)))));
      await app.setFileSizeLimit(full);
      await runs.byTask("تحديث الوثائق 2");
      await waitFor("the console's word on the lost run", () =>
        tracker.messages.some((m) => m.kind === "console.error" && m.text.startsWith("capture failed and its placeholder could not be stored")),
      );
      assert.deepEqual(await queueRows(app), kept, "nothing more was stored");
      assert.deepEqual(await alerts(tracker), []);
      assert.equal(await readyNotices(notifications), 0);

      // Space again: the queue takes records as before, the next run is uploaded as usual, and a pass
      // sends the placeholder's segment.
      await app.setFileSizeLimit(null);
      await runs.byTask("تحديث الوثائق 3");
      await waitFor("the next run's upload", async () => (await service().received()).segments.some((s) => s.memo === "تحديث الوثائق 3"));
      assert.deepEqual(await alerts(tracker), []);
      await reuploadUntil(tracker, "the placeholder segment at the service", () => atService([kept.segments[0]!.local_uuid]));
      await runs.ended(runs.begun);
      assert.ok(app.running);
      assert.deepEqual(await queryDb(app.queueDb, "PRAGMA integrity_check"), [{ integrity_check: "ok" }]);
      // Every run is accounted for but the one that found no room for any record.
      assert.equal((await accountForRuns(app, service(), runs.begun - 1)).placeholders, 1);
    },
    { env: UTC, fileSizeLimitable: true, timeoutMs: deadlinesWithRuns(3).scenario },
  ),
);

test("faults: killed during a capture run and started again: the queue opens and everything acknowledged is still there and goes out", { timeout: deadlinesWithRuns(3).test }, (t) =>
  scenario(
    t,
    service(),
    async (app) => {
      const { tracker, runs, queued: acknowledged } = await queueTwoRunsOffline(app, ["قبل الانقطاع 1", "قبل الانقطاع 2"]);

      // The next run begins, and the process is killed while it is under way.
      const begun = runs.begun;
      await runs.restart("وقت الانقطاع");
      await waitFor("the next run under way", () => runs.begun > begun && runs.underWay, { intervalMs: 5, timeoutMs: RESTARTED_RUN_MS });
      const exit = await app.kill();
      assert.equal(exit.signal, "SIGKILL");

      const options: LaunchOptions = { env: UTC };
      const again = await Program.launch(app.root, options);
      try {
        assert.deepEqual(await queryDb(again.queueDb, "PRAGMA integrity_check"), [{ integrity_check: "ok" }]);
        const window = await again.window("tracker");
        // A session stored before the kill opens the tracker's list; otherwise the person signs in again.
        await window.waitFor("the sign-in screen or the contract list", `location.hash.startsWith("#/auth") || document.body.innerText.includes("العقود الجاهزة للتتبع")`);
        if ((await window.route()) === "/auth") {
          await signIn(again);
          await openContract(window);
        } else {
          await window.click(CONTRACT_TITLE, { partial: true });
          await window.waitForText(START);
        }
        // Everything the queue had acknowledged is there as it was, with its capture files.
        const reopened = await queueRows(again);
        for (const table of ["segments", "screenshots"] as const) {
          for (const row of acknowledged[table]) {
            assert.deepEqual(reopened[table].find((r) => r.local_uuid === row.local_uuid), row, `${table} ${row.local_uuid} after the restart`);
          }
        }
        for (const shot of acknowledged.screenshots) assert.ok(await fileExists(shot.file_path));
        // The killed run kept at most its own records, never half a row.
        const extra = reopened.segments.length - acknowledged.segments.length;
        assert.ok(extra === 0 || extra === 1, JSON.stringify(reopened));
        assert.ok(reopened.screenshots.length - acknowledged.screenshots.length <= extra);
        await waitForPending(window, reopened.segments.length, reopened.screenshots.length);

        // The pass sends it all.
        await reuploadUntil(window, "every acknowledged record at the service", () => atService(uuidsOf(acknowledged)));
        await waitForPending(window, 0, 0);
        for (const shot of acknowledged.screenshots) assert.equal(await fileExists(shot.file_path), false);
        const { counts } = await service().received();
        assert.equal(counts.segments, 3 + extra);
      } finally {
        await again.stop();
      }
    },
    { env: UTC, timeoutMs: deadlinesWithRuns(3).scenario },
  ),
);
