// What every scenario file shares: one stand-in service per file (reset before each test), and one
// program start per scenario in its own temporary folder, with the windows' screenshots and the logs
// saved under e2e/artifacts/ when the scenario fails.

import { after, before, beforeEach, type TestContext } from "node:test";
import { cp, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { Service, type ServiceOptions } from "./control.ts";
import { Program, type LaunchOptions } from "./program.ts";
import { within } from "./wait.ts";

export const ARTIFACTS_DIR = resolve(dirname(fileURLToPath(import.meta.url)), "..", "artifacts");

// Starts the stand-in service before the file's first test and stops it after the last; each test
// starts from the seeded state. Returns the accessor for the running service.
export function serviceForFile(options: ServiceOptions = {}): () => Service {
  let service: Service | null = null;
  before(async () => {
    service = await Service.start(options);
  });
  beforeEach(async () => {
    await service?.reset();
  });
  after(async () => {
    await service?.close();
  });
  return () => {
    if (!service) throw new Error("the stand-in service is not running");
    return service;
  };
}

function slug(text: string): string {
  return text.replace(/[^A-Za-z0-9._-]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 80) || "scenario";
}

// Runs one scenario against a freshly started program and stops it at the end, whatever happened.
export interface ScenarioOptions extends LaunchOptions {
  // The scenario's own deadline, kept below the test's timeout so that a stuck scenario still leaves
  // its artifacts.
  timeoutMs?: number;
}

export const SCENARIO_TIMEOUT_MS = 150_000;
// For the test's own options: room for the scenario's deadline, its artifacts and the program's stop.
export const TEST_TIMEOUT_MS = SCENARIO_TIMEOUT_MS + 30_000;

// The deadlines of a scenario that brings about `runs` capture runs besides a session's first: each
// comes a minute after the end of the one before at the soonest.
export function deadlinesWithRuns(runs: number): { test: number; scenario: number } {
  const room = runs * 75_000;
  return { test: TEST_TIMEOUT_MS + room, scenario: SCENARIO_TIMEOUT_MS + room };
}

export async function scenario(
  t: TestContext,
  service: Service,
  body: (app: Program) => Promise<void>,
  { timeoutMs = SCENARIO_TIMEOUT_MS, ...options }: ScenarioOptions = {},
): Promise<void> {
  const root = await mkdtemp(join(tmpdir(), "velkor-e2e-"));
  let app: Program | null = null;
  try {
    app = await Program.launch(root, options);
    await within("the scenario", body(app), timeoutMs);
  } catch (error) {
    const saved = await saveArtifacts(t, root, service, app).catch((saveError: Error) => `(artifacts not saved: ${saveError.message})`);
    t.diagnostic(`artifacts: ${saved}`);
    throw error;
  } finally {
    await app?.stop();
    await rm(root, { recursive: true, force: true });
  }
}

// Screenshots of every open window, the pages' console messages, the program's output, the browser
// stand-in's log and the service's request log.
async function saveArtifacts(t: TestContext, root: string, service: Service, app: Program | null): Promise<string> {
  const file = basename(process.argv[1] ?? "suite").replace(/\.test\.[jt]s$/, "");
  const dir = join(ARTIFACTS_DIR, slug(file), slug(t.name));
  await rm(dir, { recursive: true, force: true });
  await mkdir(dir, { recursive: true });
  if (app?.running) {
    const windows = await app.windows().catch(() => []);
    for (const page of windows) {
      await page.screenshot(join(dir, `${slug(page.label)}.png`)).catch(() => undefined);
      const messages = page.messages.map((m) => `${m.at} ${m.kind} ${m.text}`).join("\n");
      await writeFile(join(dir, `${slug(page.label)}.console.log`), `${messages}\n`);
    }
  }
  for (const name of ["program.log", "browser.log"]) {
    await cp(join(root, name), join(dir, name)).catch(() => undefined);
  }
  await writeFile(join(dir, "service.log"), `${service.log.join("\n")}\n`);
  return dir;
}
