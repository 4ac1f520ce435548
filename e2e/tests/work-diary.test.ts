// The work diary in its own window, over work that reached the service: the current Saturday-to-Friday
// week asked for by its ISO key, the three totals, the days as the service sends them with their
// segments, pills and thumbnails, a locked day that opens nothing, the detail panel closed by "×",
// and the previous week and back.

import assert from "node:assert/strict";
import { test } from "node:test";
import { utcDate, weekKeyOf } from "../../devservice/src/week.ts";
import { openAppWindow, saveScreen, signIn, storedSession } from "../lib/flows.ts";
import { TEST_TIMEOUT_MS, scenario, serviceForFile } from "../lib/harness.ts";
import { ServiceApi } from "../lib/service-api.ts";
import type { AppPage } from "../lib/devtools.ts";
import { waitFor } from "../lib/wait.ts";

const service = serviceForFile();

const DAY_MS = 86_400_000;
// The page's date formatter in its Arabic locale: month names and short weekday names (Sunday first).
const MONTHS = ["يناير", "فبراير", "مارس", "أبريل", "مايو", "يونيو", "يوليو", "أغسطس", "سبتمبر", "أكتوبر", "نوفمبر", "ديسمبر"];
const WEEKDAYS = ["أحد", "إثنين", "ثلاثاء", "أربعاء", "خميس", "جمعة", "سبت"];

// The program runs on UTC here, the zone in which the service files segments by day.
const dayMonth = (at: number) => `${new Date(at).getUTCDate()} ${MONTHS[new Date(at).getUTCMonth()]}`;
const dayTitle = (at: number) => `${WEEKDAYS[new Date(at).getUTCDay()]} ${dayMonth(at)}`;
const weekLabel = (saturday: number) => `الأسبوع: ${dayMonth(saturday)} – ${dayMonth(saturday + 6 * DAY_MS)}`;

function latestSaturday(now: number): number {
  const today = Math.floor(now / DAY_MS) * DAY_MS;
  return today - ((new Date(today).getUTCDay() + 1) % 7) * DAY_MS;
}

interface DayCard {
  date: string;
  text: string;
  segments: { text: string; disabled: boolean; thumbs: { src: string; width: number }[] }[];
}

const DAY_CARDS = `[...document.querySelectorAll("section[data-day]")].map((day) => ({
  date: day.dataset.day,
  text: day.innerText.replace(/\\s+/g, " ").trim(),
  segments: [...day.querySelectorAll("button")].map((b) => ({
    text: b.innerText.replace(/\\s+/g, " ").trim(),
    disabled: b.disabled,
    thumbs: [...b.querySelectorAll("img")].map((img) => ({ src: img.src, width: img.complete ? img.naturalWidth : 0 })),
  })),
}))`;

// The tool row's label and pills are the only texts of their kind on the page.
const toolbarText = async (diary: AppPage) => (await diary.bodyText()).replace(/\s+/g, " ");

async function diaryRequested(week: string): Promise<boolean> {
  const path = `/api/tracker/v2/work-diary?contract_id=101&week=${week}`;
  return (await service().requests()).some((r) => r.method === "GET" && r.path === path && r.status === 200);
}

test("work diary: a week of uploaded work by day, with totals, thumbnails, a locked day and the detail panel", { timeout: TEST_TIMEOUT_MS }, (t) =>
  scenario(
    t,
    service(),
    async (app) => {
      const saturday = latestSaturday(Date.now());
      const sunday = saturday + DAY_MS;
      const week = weekKeyOf(saturday);
      await service().setSeed({ locked_dates: [utcDate(sunday)] });
      const tracker = await signIn(app);

      // Two segments of the first contract in the shown week: Saturday's with a screenshot, Sunday's
      // manual and of low activity, on a locked day.
      const token = (await storedSession(tracker))?.accessToken;
      assert.ok(token, "no access token stored");
      const picture = await tracker.screenshotPng();
      await new ServiceApi(service().webBase, token).recordWork(101, [
        { startedAt: new Date(saturday + 9 * 3600_000), minutes: 10, activePercent: 80, screenshots: [picture] },
        { startedAt: new Date(sunday + 14 * 3600_000), minutes: 20, activePercent: 15, isManual: true, isLowActivity: true },
      ]);
      const { screenshots } = await service().received();
      assert.equal(screenshots.length, 1);

      const diary = await openAppWindow(app, tracker, "diary");
      await diary.waitForRoute("/diary");
      const cards = await diary.waitFor<DayCard[]>(
        "the week's day cards with the thumbnail loaded",
        `(() => { const cards = ${DAY_CARDS}; return cards.some((c) => c.segments.some((s) => s.thumbs.some((i) => i.width > 0))) && cards; })()`,
      );
      assert.ok(await diaryRequested(week), `the diary was not asked for week ${week}`);
      const toolbar = await toolbarText(diary);
      for (const part of [weekLabel(saturday), "إجمالي: 30د", "نشاط منخفض: 20د", "وقت يدوي: 20د"]) {
        assert.ok(toolbar.includes(part), `"${part}" in the page "${toolbar}"`);
      }

      // The ISO week's seven days, Monday first, as the service sends them.
      const monday = saturday - 5 * DAY_MS;
      assert.deepEqual(
        cards.map((c) => c.date),
        Array.from({ length: 7 }, (_, i) => utcDate(monday + i * DAY_MS)),
      );
      for (const card of cards) {
        const at = Date.parse(`${card.date}T00:00:00Z`);
        assert.ok(card.text.startsWith(dayTitle(at)), `the card of ${card.date} is headed "${dayTitle(at)}": "${card.text}"`);
        if (at !== saturday && at !== sunday) {
          assert.equal(card.text, `${dayTitle(at)} مفتوح 0د لا توجد شرائح`);
        }
      }
      const saturdayCard = cards[5]!;
      const sundayCard = cards[6]!;
      assert.ok(saturdayCard.text.startsWith(`${dayTitle(saturday)} مفتوح 10د`), saturdayCard.text);
      assert.deepEqual(
        saturdayCard.segments.map((s) => ({ text: s.text, disabled: s.disabled, thumbs: s.thumbs.map((i) => i.src) })),
        [{ text: "09:00 - 09:10 10د تلقائي لقطات: 1", disabled: false, thumbs: [`${service().webBase}/thumbs/${screenshots[0]!.id}.png`] }],
      );
      assert.ok(sundayCard.text.startsWith(`${dayTitle(sunday)} مغلق 20د`), sundayCard.text);
      assert.deepEqual(
        sundayCard.segments.map((s) => ({ text: s.text, disabled: s.disabled, thumbs: s.thumbs.length })),
        [{ text: "14:00 - 14:20 20د يدوي نشاط منخفض", disabled: true, thumbs: 0 }],
      );
      await saveScreen(diary, "diary");

      // The locked day's segment takes no click; the open day's opens its panel, which the dark layer
      // around it does not close, only "×".
      const locked = await diary.evaluate<{ x: number; y: number }>(
        `(() => { const b = document.querySelector('section[data-day="${utcDate(sunday)}"] button'); b.scrollIntoView({ block: "center" }); const r = b.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`,
      );
      await diary.mouseClick(locked.x, locked.y);
      await diary.click("09:00 - 09:10", { partial: true });
      const panel = await diary.waitFor<string>(
        "the segment's detail panel",
        `document.querySelector('[role="dialog"]')?.innerText.replace(/\\s+/g, " ").trim()`,
      );
      for (const part of ["تفاصيل المقطع", "المدة 10د", "الفترة 09:00 - 09:10", "النشاط 80%", "نوع الإدخال تلقائي"]) {
        assert.ok(panel.includes(part), `"${part}" in the panel "${panel}"`);
      }
      await saveScreen(diary, "diary-detail");
      await diary.mouseClick(10, 10);
      assert.equal(await diary.evaluate(`document.querySelector('[role="dialog"]') !== null`), true, "a click outside closed the panel");
      await diary.click("×");
      await diary.waitFor("the panel to close", `document.querySelector('[role="dialog"]') === null`);

      // The previous week holds nothing; the next brings this week's record back.
      await diary.click("الأسبوع السابق");
      await waitFor("the previous week's diary", () => diaryRequested(weekKeyOf(saturday - 7 * DAY_MS)));
      await diary.waitFor("the previous week's empty days", `(() => { const cards = ${DAY_CARDS}; return cards.length === 7 && cards.every((c) => c.segments.length === 0); })()`);
      const previous = await toolbarText(diary);
      assert.ok(previous.includes(weekLabel(saturday - 7 * DAY_MS)) && previous.includes("إجمالي: 0د") && !previous.includes("وقت يدوي"), previous);
      await diary.click("الأسبوع التالي");
      await diary.waitFor("this week's record again", `(() => { const cards = ${DAY_CARDS}; return cards.length === 7 && cards[5].segments.length === 1; })()`);
      assert.ok((await toolbarText(diary)).includes(weekLabel(saturday)));
    },
    { env: { TZ: "UTC" } },
  ),
);
