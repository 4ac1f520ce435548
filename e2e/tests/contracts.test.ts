// The contracts screen after sign-in: the service's contracts in its order, each with the values the
// screen derives (rate, weekly limit, this week's minutes and bar), and "فتح التتبع" moving the window
// to the tracker of that contract with a new history entry.

import assert from "node:assert/strict";
import { test } from "node:test";
import { captionValue, saveScreen, signIn } from "../lib/flows.ts";
import { TEST_TIMEOUT_MS, scenario, serviceForFile } from "../lib/harness.ts";

const service = serviceForFile();

interface Card {
  title: string;
  text: string;
  barPercent: number;
}

// Every contract card as shown: its title, its whole text and how far its week bar is filled.
const CARDS = `[...document.querySelectorAll("article")].map((card) => {
  const bar = card.querySelector('[data-testid="week-bar"]');
  const track = bar && bar.parentElement ? bar.parentElement.getBoundingClientRect().width : 0;
  return {
    title: (card.querySelector("h3")?.innerText ?? "").trim(),
    text: card.innerText.replace(/\\s+/g, " ").trim(),
    barPercent: bar && track > 0 ? Math.round((bar.getBoundingClientRect().width / track) * 100) : -1,
  };
})`;

test("contracts: the seeded contracts with their derived values; فتح التتبع opens that contract's tracker", { timeout: TEST_TIMEOUT_MS }, (t) =>
  scenario(t, service(), async (app) => {
    // 90 used of a 2-hour limit (30 remain): 75 %; 300 of 7.5 hours: 67 %; the third as seeded: 120 of 600.
    await service().patchContract(101, { weekly_limit: 2, week_summary: { used_minutes: 90, remaining_minutes: 30 } });
    await service().patchContract(102, { weekly_limit: 7.5, hourly_rate: 12.5 });
    const seed = await service().seed();
    const tracker = await signIn(app);

    const expected = [
      { title: seed.contracts[0]!.project_title, parts: ["$25/س", "الحد الأسبوعي: 2س", "1س 30د / 2س", "السماح بإدخال وقت يدوي"], bar: 75 },
      { title: seed.contracts[1]!.project_title, parts: ["$12.5/س", "الحد الأسبوعي: 7س 30د", "5س / 7س 30د"], bar: 67 },
      { title: seed.contracts[2]!.project_title, parts: ["$12/س", "الحد الأسبوعي: 10س", "2س / 10س"], bar: 20 },
    ];
    // The bars grow with a transition: wait until each stands at its share.
    const cards = await tracker.waitFor<Card[]>(
      "the three contract cards with their bars filled",
      `(() => { const cards = ${CARDS}; return cards.length === 3 && cards.every((c, i) => c.barPercent === ${JSON.stringify(expected.map((e) => e.bar))}[i]) && cards; })()`,
    );
    assert.deepEqual(
      cards.map((c) => c.title),
      expected.map((e) => e.title),
      "the cards follow the service's order",
    );
    for (const [i, card] of cards.entries()) {
      const { title, parts } = expected[i]!;
      assert.ok(card.text.includes(seed.contracts[i]!.client_name), `${title}: client name in "${card.text}"`);
      assert.ok(card.text.includes("active"), `${title}: status pill in "${card.text}"`);
      for (const part of parts) assert.ok(card.text.includes(part), `${title}: "${part}" in "${card.text}"`);
      if (!parts.includes("السماح بإدخال وقت يدوي")) assert.ok(!card.text.includes("السماح بإدخال وقت يدوي"), `${title}: no manual-time line`);
    }
    assert.equal(await captionValue(tracker, "إجمالي العقود"), "3");
    assert.equal(await captionValue(tracker, "الحساب"), seed.user.name);
    assert.equal(await captionValue(tracker, "حالة المزامنة"), "جاهز للتتبع");
    await tracker.waitForText("متصل الآن");
    await saveScreen(tracker, "contracts");

    // The second contract's button: a new history entry at the tracker's route with its id.
    const entries = await tracker.evaluate<number>("history.length");
    await tracker.click("فتح التتبع", { near: seed.contracts[1]!.project_title });
    await tracker.waitForRoute("/tracker");
    assert.equal(await tracker.evaluate("location.hash"), "#/tracker?contractId=102");
    assert.equal(await tracker.evaluate("history.length"), entries + 1);
  }),
);
