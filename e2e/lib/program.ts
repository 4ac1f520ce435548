// The real program, started as a person's desktop would start it, but with a fresh data folder, the
// browser stand-in first on PATH and the engine's DevTools endpoint on a free loopback port. The
// program reads no environment itself: the variables here are read by the libraries (XDG folders,
// display, D-Bus) and by the browser engine (remote debugging, sandbox), or by the browser stand-in.

import { execFile, spawn, type ChildProcess } from "node:child_process";
import { randomUUID } from "node:crypto";
import { accessSync, constants, openSync, closeSync } from "node:fs";
import { mkdir, readFile, readdir, readlink, realpath } from "node:fs/promises";
import { createServer } from "node:net";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import CDP from "chrome-remote-interface";
import { AppPage } from "./devtools.ts";
import { setTimeout as pause } from "node:timers/promises";
import { GiveUp, waitFor, within, type WaitOptions } from "./wait.ts";

const run = promisify(execFile);
const E2E_DIR = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const BIN_DIR = join(E2E_DIR, "bin");
export const APP_IDENTIFIER = "com.velkor.tracker.pro";
export const INTERNAL_ORIGIN = "app://localhost";

// Set by scripts/test when the program lives elsewhere; the default is what scripts/build makes.
export function programPath(): string {
  const path = process.env.VELKOR_PROGRAM ?? resolve(E2E_DIR, "..", "build", "src", "shell", "velkor-tracker");
  try {
    accessSync(path, constants.X_OK);
  } catch {
    throw new Error(`no program at ${path}: build the target velkor-tracker (scripts/build) or set VELKOR_PROGRAM`);
  }
  return path;
}

export function freePort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      server.close(() => resolvePort(port));
    });
  });
}

export interface LaunchOptions {
  // Another program file than programPath() (a copy that an update may replace), or a script that
  // builds and starts it (scripts/run-dev).
  program?: string;
  // How long the start may take until the DevTools endpoint answers (default 30 s).
  startTimeoutMs?: number;
  // What the browser stand-in presses on the first, second, ... authorize page (the last repeats).
  browserDecisions?: ("allow" | "deny" | "ignore" | "no-browser")[];
  // Extra variables for the program's environment.
  env?: Record<string, string>;
  // Starts the program with SIGXFSZ ignored, so that under a file-size limit (setFileSizeLimit) a
  // write past it fails with EFBIG, as on a full disk, instead of ending the process.
  fileSizeLimitable?: boolean;
}

export interface Exit {
  code: number | null;
  signal: NodeJS.Signals | null;
}

export interface BrowserVisit {
  method: string;
  url: string;
  status: number;
  location: string | null;
  title: string | null;
}

// One line of the browser stand-in's log: an address the program opened in the default browser.
export interface OpenedAddress {
  at: string;
  url: string;
  kind: "authorize" | "other";
  decision: string | null;
  visits: BrowserVisit[];
  error: string | null;
}

// Programs of this test process that have not been stopped: killed when the process ends, so that a
// test cut short by its timeout leaves nothing running.
const unstopped = new Set<number>();
process.once("exit", () => {
  for (const pid of unstopped) signalGroup(pid, "SIGKILL");
});

export class Program {
  readonly dataHome: string;
  readonly appDataDir: string;
  readonly queueDb: string;
  readonly logFile: string;
  readonly browserLog: string;
  readonly exited: Promise<Exit>;
  private exit: Exit | null = null;
  // The program that the first one started when it restarted itself.
  private restartedPid: number | null = null;
  private readonly pages = new Map<string, AppPage>();

  private constructor(
    readonly root: string,
    // The program file that was started; a restart starts it again.
    readonly programFile: string,
    readonly devtoolsPort: number,
    private readonly child: ChildProcess,
    // The mark in the environment of every process of this run (see processesOfRun).
    readonly runId: string,
  ) {
    this.dataHome = join(root, "data");
    this.appDataDir = join(this.dataHome, APP_IDENTIFIER);
    this.queueDb = join(this.appDataDir, "queue.db");
    this.logFile = join(root, "program.log");
    this.browserLog = join(root, "browser.log");
    this.exited = new Promise((resolveExit) => {
      child.once("exit", (code, signal) => {
        this.exit = { code, signal };
        resolveExit(this.exit);
      });
    });
  }

  // Starts the program in the folder `root` (its data, config and cache folders go there) and waits
  // until its DevTools endpoint answers.
  static async launch(root: string, options: LaunchOptions = {}): Promise<Program> {
    const program = options.program ?? programPath();
    const port = await freePort();
    const runId = randomUUID();
    for (const folder of ["data", "config", "cache"]) await mkdir(join(root, folder), { recursive: true });
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      XDG_DATA_HOME: join(root, "data"),
      XDG_CONFIG_HOME: join(root, "config"),
      XDG_CACHE_HOME: join(root, "cache"),
      PATH: `${BIN_DIR}:${process.env.PATH ?? "/usr/bin:/bin"}`,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      VELKOR_E2E_BROWSER_LOG: join(root, "browser.log"),
      VELKOR_E2E_BROWSER_DECISION: (options.browserDecisions ?? ["allow"]).join(","),
      // Marks every process of this run, a restarted program included, so that all can be stopped.
      VELKOR_E2E_RUN: runId,
      ...options.env,
    };
    // The engine's sandbox refuses to run as root; test machines and CI run as root.
    if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = "1";
    const log = openSync(join(root, "program.log"), "a");
    let child: ChildProcess;
    try {
      // The ignored signal stays ignored across exec; the program keeps the shell's process id.
      child = options.fileSizeLimitable
        ? spawn("bash", ["-c", `trap '' XFSZ; exec "$0"`, program], { env, stdio: ["ignore", log, log], detached: true })
        : spawn(program, [], { env, stdio: ["ignore", log, log], detached: true });
    } finally {
      closeSync(log);
    }
    const started = new Program(root, program, port, child, runId);
    if (child.pid !== undefined) unstopped.add(child.pid);
    await new Promise<void>((resolveSpawn, reject) => {
      child.once("spawn", () => resolveSpawn());
      child.once("error", reject);
    });
    try {
      await started.waitUntilRunning(
        `the DevTools endpoint on port ${port}`,
        () => CDP.Version({ host: "127.0.0.1", port }).then(() => true),
        options.startTimeoutMs === undefined ? undefined : { timeoutMs: options.startTimeoutMs },
      );
    } catch (error) {
      await started.stop();
      throw error;
    }
    return started;
  }

  // The id of the program process that runs now: the restarted one after a restart.
  get pid(): number | undefined {
    return this.restartedPid ?? this.child.pid;
  }

  // How the first process ended, once it has.
  get firstExit(): Exit | null {
    return this.exit;
  }

  get running(): boolean {
    if (this.restartedPid !== null) return isAlive(this.restartedPid);
    return this.exit === null;
  }

  async log(): Promise<string> {
    return readFile(this.logFile, "utf8").catch(() => "");
  }

  // Like waitFor, but fails at once, with the end of the program's output, when the program has ended.
  private waitUntilRunning<T>(what: string, check: () => Promise<T | null | undefined | false>, options?: WaitOptions): Promise<T> {
    return waitFor(
      what,
      async () => {
        if (!this.running) {
          const output = (await this.log()).trim().split("\n").slice(-30).join("\n");
          const how = this.restartedPid !== null ? "after its restart" : JSON.stringify(this.exit);
          throw new GiveUp(`the program ended (${how}) before ${what}; its output:\n${output}`);
        }
        return check();
      },
      { timeoutMs: 30_000, intervalMs: 100, ...options },
    );
  }

  // The windows that are open now, each by its label. Targets whose page has not yet received the
  // bridge are left for a later look.
  async windows(): Promise<AppPage[]> {
    const targets = await CDP.List({ host: "127.0.0.1", port: this.devtoolsPort });
    const live = new Set<string>();
    for (const target of targets) {
      if (target.type !== "page" || !target.url.startsWith(`${INTERNAL_ORIGIN}/`)) continue;
      live.add(target.id);
      if (this.pages.get(target.id)) continue;
      const page = await AppPage.connect(this.devtoolsPort, target.id).catch(() => null);
      if (!page) continue;
      const label = await page
        .evaluate<string | null>(`typeof window.__VELKOR_SHELL__ === "object" ? window.__VELKOR_SHELL__.windowLabel : null`)
        .catch(() => null);
      if (!label) {
        await page.close();
        continue;
      }
      page.label = label;
      this.pages.set(target.id, page);
    }
    for (const [id, page] of this.pages) {
      if (!live.has(id)) {
        await page.close();
        this.pages.delete(id);
      }
    }
    return [...this.pages.values()];
  }

  // Waits until the window with this label shows a page of the internal origin with the bridge, and has
  // painted it: a person sees nothing to click before that, and a click then may fall on a layout the
  // page is still changing.
  window(label: string, options?: WaitOptions): Promise<AppPage> {
    return this.waitUntilRunning(
      `the window "${label}" to be painted`,
      async () => {
        const page = (await this.windows()).find((candidate) => candidate.label === label);
        const painted = await page
          ?.evaluate<boolean>(`performance.getEntriesByName("first-contentful-paint").length > 0`)
          .catch(() => false);
        return painted ? page : null;
      },
      options,
    );
  }

  // The addresses the program has opened in the default browser so far.
  async openedAddresses(): Promise<OpenedAddress[]> {
    const text = await readFile(this.browserLog, "utf8").catch(() => "");
    return text
      .split("\n")
      .filter((line) => line.trim() !== "")
      .map((line) => JSON.parse(line) as OpenedAddress);
  }

  waitForOpenedAddress(what: string, match: (address: OpenedAddress) => boolean, options?: WaitOptions): Promise<OpenedAddress> {
    return this.waitUntilRunning(`the browser to open ${what}`, async () => (await this.openedAddresses()).find(match), options);
  }

  // After the program was asked to restart: the first process ends with status 0 and the one it started
  // comes up with the same environment, so with the same DevTools port.
  async awaitRestart({ timeoutMs = 30_000 }: WaitOptions = {}): Promise<void> {
    const exit = await within("the program to end for its restart", this.exited, timeoutMs);
    if (exit.code !== 0) throw new Error(`the program ended with ${JSON.stringify(exit)} instead of restarting`);
    for (const page of this.pages.values()) await page.close();
    this.pages.clear();
    const program = await realpath(this.programFile);
    this.restartedPid = await waitFor(
      "the restarted program",
      async () => {
        for (const pid of await processesOfRun(this.runId)) {
          if ((await readlink(`/proc/${pid}/exe`).catch(() => null)) === program) return pid;
        }
        return null;
      },
      { timeoutMs, intervalMs: 100 },
    );
    // A detached start makes it the leader of a session and process group of its own.
    unstopped.add(this.restartedPid);
    await this.waitUntilRunning(`the DevTools endpoint after the restart`, () =>
      CDP.Version({ host: "127.0.0.1", port: this.devtoolsPort }).then(() => true),
    );
  }

  // The soft limit on the size of any file the program writes, in bytes (null: none), set on the
  // running process; started with `fileSizeLimitable`, its writes past the limit then fail.
  async setFileSizeLimit(bytes: number | null): Promise<void> {
    const pid = this.pid;
    if (pid === undefined || !this.running) throw new Error("the program is not running");
    await run("prlimit", [`--pid=${pid}`, `--fsize=${bytes === null ? "unlimited" : bytes}:`]);
  }

  // SIGKILL to the program's own process, as a crash or a killed task would end it; its engine
  // processes are left to notice (stop() ends what remains).
  async kill(): Promise<Exit> {
    if (this.restartedPid !== null) throw new Error("kill() ends the first process only");
    const pid = this.pid;
    if (pid !== undefined && this.running) process.kill(pid, "SIGKILL");
    return within("the killed program to end", this.exited, 10_000);
  }

  // Ends the program and everything it started (engine processes, a restarted program): the process
  // group while its leader lives, then every process that carries this run's mark, by its id.
  async stop(): Promise<Exit> {
    for (const page of this.pages.values()) await page.close();
    this.pages.clear();
    const pid = this.child.pid;
    if (pid !== undefined && this.exit === null) {
      signalGroup(pid, "SIGTERM");
      await within("the program to end", this.exited, 10_000).catch(() => signalGroup(pid, "SIGKILL"));
    }
    if (pid !== undefined) unstopped.delete(pid);
    if (this.restartedPid !== null) unstopped.delete(this.restartedPid);
    await killMarked(`VELKOR_E2E_RUN=${this.runId}`);
    return this.exited;
  }
}

function isAlive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

function signalGroup(pid: number, signal: NodeJS.Signals): void {
  try {
    process.kill(-pid, signal);
  } catch {
    // The group is gone already.
  }
}

// Processes whose environment carries this run's mark: a program that restarted itself leaves the
// first one's process group.
export function processesOfRun(runId: string): Promise<number[]> {
  return processesOfMark(`VELKOR_E2E_RUN=${runId}`);
}

// SIGKILL to every process whose environment holds this variable with this value (`NAME=value`), until
// none is left or 10 s have passed.
export async function killMarked(variable: string): Promise<void> {
  const deadline = Date.now() + 10_000;
  for (let left = await processesOfMark(variable); left.length > 0 && Date.now() < deadline; left = await processesOfMark(variable)) {
    for (const other of left) {
      try {
        process.kill(other, "SIGKILL");
      } catch {
        // Already gone.
      }
    }
    await pause(50);
  }
}

// Processes whose environment holds this variable with this value (`NAME=value`).
export async function processesOfMark(variable: string): Promise<number[]> {
  const mark = Buffer.from(`${variable}\0`);
  const found: number[] = [];
  for (const entry of await readdir("/proc").catch(() => [] as string[])) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    const environ = await readFile(`/proc/${entry}/environ`).catch(() => null);
    if (environ?.includes(mark)) found.push(Number(entry));
  }
  return found;
}
