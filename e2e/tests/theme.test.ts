// The theme across windows: the settings window switches it through its own screen, and the tracker
// window, which only hears the storage change, follows without loading its page again; both ways.

import assert from "node:assert/strict";
import { test } from "node:test";
import { openAppWindow, rootTheme, saveScreen, signIn } from "../lib/flows.ts";
import { TEST_TIMEOUT_MS, scenario, serviceForFile } from "../lib/harness.ts";
import type { AppPage } from "../lib/devtools.ts";

const service = serviceForFile();

const DARK = { dark: true, theme: "dark" };
const LIGHT = { dark: false, theme: "light" };

async function waitForTheme(page: AppPage, wanted: typeof DARK): Promise<void> {
  await page.waitFor(
    `the root marked ${wanted.theme}`,
    `document.documentElement.classList.contains("dark") === ${wanted.dark} && document.documentElement.dataset.theme === ${JSON.stringify(wanted.theme)}`,
  );
}

test("theme: the settings window switches to dark and back; the tracker window follows each time", { timeout: TEST_TIMEOUT_MS }, (t) =>
  scenario(t, service(), async (app) => {
    const tracker = await signIn(app);
    assert.deepEqual(await rootTheme(tracker), LIGHT, "a fresh profile starts light");
    // A mark that a reload of the tracker's page would wipe out.
    await tracker.evaluate("window.__e2ePageMark = 'kept'");

    const settings = await openAppWindow(app, tracker, "settings");
    await settings.waitForRoute("/settings");
    await settings.waitForText("الوضع الداكن");
    await waitForTheme(settings, LIGHT);

    await settings.click("إيقاف", { near: "الوضع الداكن" });
    await waitForTheme(settings, DARK);
    await waitForTheme(tracker, DARK);
    assert.equal(await settings.localStorage("velkor-theme"), "dark");
    assert.equal(await settings.evaluate(`document.querySelector('button[aria-pressed="true"]')?.innerText.trim()`), "نشط");
    assert.equal(await tracker.evaluate("window.__e2ePageMark"), "kept", "the tracker window followed by loading its page again");
    await saveScreen(settings, "settings-dark");
    await saveScreen(tracker, "contracts-dark");

    await settings.click("نشط", { near: "الوضع الداكن" });
    await waitForTheme(settings, LIGHT);
    await waitForTheme(tracker, LIGHT);
    assert.equal(await settings.localStorage("velkor-theme"), "light");
    assert.equal(await tracker.evaluate("window.__e2ePageMark"), "kept");
  }),
);
