// The tracker screen as a person works it (open a contract's tracker, start and stop, type the task,
// open the contract again, which restarts the captures), the capture runs as the screen shows them, the upload queue
// as queue.db holds it, and the account of every run: what the service received plus what the queue
// keeps must hold a segment and a screenshot record for each run made.

import assert from "node:assert/strict";
import { access } from "node:fs/promises";
import type { Received, Service } from "./control.ts";
import type { AppPage } from "./devtools.ts";
import { captionValue, signIn } from "./flows.ts";
import { Notifications } from "./notifications.ts";
import type { Program } from "./program.ts";
import { queryDb } from "./queue-db.ts";
import { waitFor, type WaitOptions } from "./wait.ts";

export const CONTRACT_ID = 101;
export const CONTRACT_TITLE = "تطوير تطبيق المتجر الإلكتروني";
export const TASK_FIELD = "بماذا تعمل الآن؟";
export const START = "بدء التتبع";
export const STOP = "إيقاف التتبع الآن";
export const IDLE_CLOCK = "00 س · 00 د · 00 ث";
export const CONTRACTS_PATH = "/api/tracker/v2/contracts";
export const SEGMENTS_PATH = "/api/tracker/v2/segments/batch";
export const SCREENSHOTS_PATH = "/api/tracker/v2/screenshots/batch";

// Texts the person reads when something goes wrong.
export const TEXTS = {
  nativeFailure: "فشل التقاط/رفع اللقطة",
  network: "فشل الاتصال بالخادم. تحقق من اتصال الإنترنت.",
  timeout: "انتهت مهلة الاتصال بالخادم. تحقق من اتصال الإنترنت.",
  missingScreenshot: "تم تجاهل لقطة مفقودة من القرص.",
  deadScreenshot: "إحدى اللقطات تالفة أو مفقودة وتم وضعها في حالة متوقفة.",
  offline: "وضع عدم الاتصال",
  deadBanner: "بعض العناصر توقفت بعد عدة محاولات",
} as const;

const UPLOAD_STATE_TAG = "upload-state";
// The value beside "الرفع الحالي": "قيد التنفيذ" while a capture run is under way, else "جاهز".
const UPLOAD_STATE = `(() => {
  const label = [...document.querySelectorAll("span")].find((el) => el.innerText.trim() === "الرفع الحالي");
  return label && label.nextElementSibling ? label.nextElementSibling.innerText.trim() : null;
})()`;
const RUNNING = "قيد التنفيذ";

// Capture runs as the screen shows them: each run sets the upload state to "قيد التنفيذ" until it
// ends. Runs start at the session's start, on the schedule, and when the schedule restarts (the
// contract opened again, among others), never sooner than a minute after the end of the run before;
// they are counted, not assumed.
export class CaptureRuns {
  private constructor(private readonly page: AppPage) {}

  static async watch(page: AppPage): Promise<CaptureRuns> {
    await page.watch(UPLOAD_STATE_TAG, UPLOAD_STATE);
    return new CaptureRuns(page);
  }

  private states(): (string | null)[] {
    return this.page.watched<string | null>(UPLOAD_STATE_TAG);
  }

  // Runs begun so far.
  get begun(): number {
    return this.states().filter((state) => state === RUNNING).length;
  }

  get underWay(): boolean {
    return this.states().at(-1) === RUNNING;
  }

  // Waits until at least `count` runs have begun and none is under way; answers how many began.
  ended(count: number, options?: WaitOptions): Promise<number> {
    return waitFor(
      `${count} capture run(s) to have ended`,
      () => {
        const begun = this.begun;
        if (begun < count) throw new Error(`${begun} begun`);
        if (this.underWay) throw new Error("a run is under way");
        return begun;
      },
      { timeoutMs: 30_000, ...options },
    );
  }

  // A run brought about the way a person can: they type what they now work on, go back to the list
  // and open the contract again. Its run comes a minute after the end of the one before at the soonest.
  async restart(text: string): Promise<void> {
    await this.page.fill(TASK_FIELD, text);
    await this.page.click("عودة إلى قائمة العقود");
    await this.page.click(CONTRACT_TITLE, { partial: true });
    await this.page.waitForText("نبذة العمل الحالية");
  }

  // As `restart`, once no run is under way; answers once the run it brought about has ended.
  async byTask(text: string, options?: WaitOptions): Promise<number> {
    await this.ended(this.begun, options);
    const before = this.begun;
    await this.restart(text);
    return this.ended(before + 1, { timeoutMs: RESTARTED_RUN_MS, ...options });
  }
}

// The longest a run that a restart brings about takes to begin and end.
export const RESTARTED_RUN_MS = 100_000;

// Signs in, opens the contract's tracker from the contracts screen and starts watching its runs.
// Every run that leaves a record also sends one "ready" notification: the notification server's log counts
// the runs exactly, where the page's status line can merge a run that ends into the next one beginning.
let readyNotifications: Notifications | null = null;
const READY_BODY = /جاهزة للمراجعة$/;

export async function openTracker(app: Program): Promise<{ tracker: AppPage; runs: CaptureRuns }> {
  readyNotifications = await Notifications.mark();
  const tracker = await signIn(app);
  await openContract(tracker);
  return { tracker, runs: await CaptureRuns.watch(tracker) };
}

// As openTracker, then starts a session and waits until its first run has ended.
export async function startTracking(app: Program): Promise<{ tracker: AppPage; runs: CaptureRuns }> {
  const opened = await openTracker(app);
  await startSession(opened.tracker);
  await opened.runs.ended(1);
  return opened;
}

// From the contracts screen to the contract's tracker (a watch of the page goes on across the routes).
export async function openContract(tracker: AppPage): Promise<void> {
  await tracker.click("فتح التتبع", { near: CONTRACT_TITLE });
  await tracker.waitForRoute("/tracker");
  await tracker.waitForText(START);
}

// Presses the primary button and waits until the session runs (its clock moves, the button stops).
export async function startSession(tracker: AppPage): Promise<void> {
  await tracker.click(START);
  await tracker.waitForText(STOP, { timeoutMs: 30_000 });
  await tracker.waitForText("التتبع نشط");
}

export async function stopSession(tracker: AppPage): Promise<void> {
  await tracker.click(STOP);
  await tracker.waitForText(START, { timeoutMs: 30_000 });
  await tracker.waitForText("جاهز للبدء");
}

export function sessionClock(tracker: AppPage): Promise<string> {
  return tracker.evaluate<string>(`document.querySelector('[data-role="session-clock"]')?.innerText.trim() ?? ""`);
}

// The figures card "عناصر بانتظار الرفع" once it shows these counts.
export async function waitForPending(tracker: AppPage, segments: number, screenshots: number, options?: WaitOptions): Promise<void> {
  const wanted = `${segments} شرائح · ${screenshots} لقطات`;
  await waitFor(
    `"عناصر بانتظار الرفع" to show ${wanted}`,
    async () => {
      const shown = await captionValue(tracker, "عناصر بانتظار الرفع");
      if (shown !== wanted) throw new Error(`shown: ${shown}`);
      return true;
    },
    options,
  );
}

// The danger notices under the last screenshot and the banners: every alert shown now.
export function alerts(tracker: AppPage): Promise<string[]> {
  return tracker.evaluate<string[]>(`[...document.querySelectorAll('[role="alert"]')].map((el) => el.innerText.replace(/\\s+/g, " ").trim())`);
}

export async function waitForAlert(tracker: AppPage, text: string, options?: WaitOptions): Promise<string[]> {
  return waitFor(
    `the alert "${text}"`,
    async () => {
      const shown = await alerts(tracker);
      if (!shown.some((alert) => alert.includes(text))) throw new Error(`alerts: ${JSON.stringify(shown)}`);
      return shown;
    },
    options,
  );
}

// Starts a re-upload pass as the network's return does: the page's own online event.
export async function reuploadNow(tracker: AppPage): Promise<void> {
  await tracker.evaluate(`(window.dispatchEvent(new Event("online")), true)`);
}

// Starts passes until the check holds. A start while a pass runs starts none, and an entry whose
// failure was just counted is not due again for seconds, so the extra starts send nothing twice.
export function reuploadUntil<T>(tracker: AppPage, what: string, check: () => Promise<T | null | undefined | false>, options?: WaitOptions): Promise<T> {
  return waitFor(
    what,
    async () => {
      await reuploadNow(tracker);
      return check();
    },
    { timeoutMs: 20_000, intervalMs: 100, ...options },
  );
}

// --- the upload queue -------------------------------------------------------------------------------

export interface SegmentRow {
  local_uuid: string;
  session_id: string;
  contract_id: number;
  ended_at: string;
  memo: string | null;
  duration_seconds: number;
  active_percent: number;
  attempts: number;
  last_attempt_at: number | null;
  status: "pending" | "uploaded" | "dead";
}

export interface ScreenshotRow {
  local_uuid: string;
  segment_local_uuid: string;
  sha256: string;
  file_path: string;
  width: number;
  height: number;
  attempts: number;
  last_attempt_at: number | null;
  status: "pending" | "uploaded" | "dead";
}

export interface QueueRows {
  segments: SegmentRow[];
  screenshots: ScreenshotRow[];
}

export async function queueRows(app: Program): Promise<QueueRows> {
  return {
    segments: await queryDb<SegmentRow>(
      app.queueDb,
      "SELECT local_uuid, session_id, contract_id, ended_at, memo, duration_seconds, active_percent, attempts, last_attempt_at, status FROM segments ORDER BY id",
    ),
    screenshots: await queryDb<ScreenshotRow>(
      app.queueDb,
      "SELECT local_uuid, segment_local_uuid, sha256, file_path, width, height, attempts, last_attempt_at, status FROM screenshots ORDER BY id",
    ),
  };
}

// Time passing for the queue: every recorded attempt moves this far into the past, so that the
// waits after counted failures (10 to 85 s) and the purge's minute are over without waiting them.
export async function letTimePass(app: Program, ms: number): Promise<void> {
  const older = (table: string) => `UPDATE ${table} SET last_attempt_at = last_attempt_at - ${Math.round(ms)} WHERE last_attempt_at IS NOT NULL;`;
  await queryDb(app.queueDb, `${older("segments")} ${older("screenshots")}`);
}

export async function fileExists(path: string): Promise<boolean> {
  return access(path).then(
    () => true,
    () => false,
  );
}

// --- the account of the runs ------------------------------------------------------------------------

export interface RunAccount {
  runs: number;
  // Distinct records, wherever they are now.
  segments: number;
  screenshots: number;
  atService: { segments: number; screenshots: number };
  queued: { pending: number; dead: number; uploaded: number };
  // Screenshot rows without a file: the stand-ins that failed runs leave.
  placeholders: number;
}

// Every run made has left one segment and one screenshot record (one display here), at the service
// or in the queue: nothing is lost and nothing is counted twice. Queued screenshots that are still to
// be sent have their capture file on disk; every screenshot names a known segment.
// A run whose segment the service accepted before its screenshot upload was refused stores only a
// placeholder screenshot, which names that segment.
export async function accountForRuns(app: Program, service: Service, runs: number): Promise<RunAccount> {
  const received: Received = await service.received();
  const rows = await queueRows(app);
  const segments = new Set([...received.segments.map((s) => s.local_uuid), ...rows.segments.map((s) => s.local_uuid)]);
  const screenshots = new Map<string, string>();
  for (const shot of received.screenshots) screenshots.set(shot.local_uuid, shot.segment_local_uuid);
  for (const shot of rows.screenshots) screenshots.set(shot.local_uuid, shot.segment_local_uuid);
  const placeholders = rows.screenshots.filter((r) => r.file_path === "").length;
  const named = new Set(screenshots.values());
  const segmentsAtService = new Set(received.segments.map((s) => s.local_uuid));
  const accepted = [...segments].filter((uuid) => !named.has(uuid));
  const runSegments = segments.size - accepted.length;

  // The status line may have merged runs; the notifications tell how many there were. Their calls may
  // still be on their way, so give them a moment to reach the record count.
  if (readyNotifications && runSegments > runs) {
    const log = readyNotifications;
    const notified = async () => (await log.list()).filter((n) => READY_BODY.test(n.body)).length;
    await waitFor("the runs' notifications", async () => ((await notified()) >= runSegments ? true : undefined), {
      timeoutMs: 3_000,
    }).catch(() => undefined);
    runs = Math.max(runs, await notified());
  }
  const summary = JSON.stringify({ runs, received: received.counts, queue: rows });
  for (const uuid of accepted) {
    assert.ok(segmentsAtService.has(uuid), `segment ${uuid} has no screenshot and is not one the service accepted: ${summary}`);
  }
  assert.ok(accepted.length <= placeholders, `${accepted.length} segments without a screenshot, ${placeholders} placeholders: ${summary}`);
  assert.equal(runSegments, runs, `one segment per run: ${summary}`);
  assert.equal(screenshots.size, runs, `one screenshot record per run: ${summary}`);
  const perSegment = new Map<string, number>();
  for (const [uuid, segment] of screenshots) {
    assert.ok(segments.has(segment), `screenshot ${uuid} names the unknown segment ${segment}: ${summary}`);
    perSegment.set(segment, (perSegment.get(segment) ?? 0) + 1);
  }
  assert.equal(perSegment.size, runs, `each run's segment has its screenshot: ${summary}`);

  const atService = new Set(received.screenshots.map((s) => s.local_uuid));
  for (const row of rows.segments) {
    if (row.status === "uploaded") assert.ok(segmentsAtService.has(row.local_uuid), `uploaded segment ${row.local_uuid} is not at the service`);
  }
  for (const row of rows.screenshots) {
    if (row.status === "uploaded") assert.ok(atService.has(row.local_uuid), `uploaded screenshot ${row.local_uuid} is not at the service`);
    if (row.status === "pending" && row.file_path !== "") {
      assert.ok(await fileExists(row.file_path), `the capture file of pending screenshot ${row.local_uuid} is gone: ${row.file_path}`);
    }
  }
  const all = [...rows.segments, ...rows.screenshots];
  return {
    runs,
    segments: segments.size,
    screenshots: screenshots.size,
    atService: { segments: received.segments.length, screenshots: received.screenshots.length },
    queued: {
      pending: all.filter((r) => r.status === "pending").length,
      dead: all.filter((r) => r.status === "dead").length,
      uploaded: all.filter((r) => r.status === "uploaded").length,
    },
    placeholders,
  };
}
