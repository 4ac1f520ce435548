// scripts/run-dev as a person starts it from a terminal: the program comes up against the stand-in
// service the script started, and however it ends (its window closed, Ctrl-C, a crash, SIGTERM to the
// script) no process of the run is left and the service's ports are free again. With a port taken or without a display the
// script says why in one line and the program is not started.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdtemp, readFile, readdir, readlink, realpath, rm, stat } from "node:fs/promises";
import { createServer, type Server } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { APP_IDENTIFIER, Program, processesOfRun, type Exit } from "../lib/program.ts";
import { waitFor, within } from "../lib/wait.ts";

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const RUN_DEV = join(REPO, "scripts", "run-dev");
const DEV_PROGRAM = join(REPO, "build-dev", "src", "shell", "velkor-tracker");
const SERVICE_PORTS = [47210, 47211, 47212];
// The first start builds the program into build-dev/; later ones find it built.
const START_TIMEOUT_MS = 15 * 60_000;

function listen(port: number): Promise<Server> {
  return new Promise((resolveServer, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolveServer(server));
  });
}

// The service's ports that cannot be listened on now.
async function takenPorts(): Promise<number[]> {
  const taken: number[] = [];
  for (const port of SERVICE_PORTS) {
    const server = await listen(port).catch(() => null);
    if (server) await new Promise((closed) => server.close(closed));
    else taken.push(port);
  }
  return taken;
}

// The run's processes that are still there, each with its command line: those that carry its mark
// and, when it was started as a process group of its own, that group's (the engine's processes lose
// the mark). Ended ones that wait to be reaped do not count.
async function leftOver(runId: string, group?: number): Promise<string[]> {
  const pids = new Set(await processesOfRun(runId));
  if (group !== undefined) {
    for (const entry of await readdir("/proc")) {
      const stat = /^\d+$/.test(entry) ? await readFile(`/proc/${entry}/stat`, "utf8").catch(() => "") : "";
      // pid (comm) state ppid pgrp ...
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (fields[0] !== "Z" && Number(fields[2]) === group) pids.add(Number(entry));
    }
  }
  const left: string[] = [];
  for (const pid of pids) {
    const command = await readFile(`/proc/${pid}/cmdline`, "utf8").catch(() => null);
    if (command) left.push(`${pid} ${command.replaceAll("\0", " ").trim()}`);
  }
  return left;
}

async function programProcess(app: Program): Promise<number> {
  const program = await realpath(DEV_PROGRAM);
  for (const pid of await processesOfRun(app.runId)) {
    if ((await readlink(`/proc/${pid}/exe`).catch(() => null)) === program) return pid;
  }
  throw new Error(`no process of the run runs ${DEV_PROGRAM}`);
}

const ENDINGS: { how: string; end: (app: Program) => Promise<void>; exit: Exit }[] = [
  {
    how: "its window is closed",
    end: async (app) => {
      const tracker = await app.window("tracker");
      // The window goes before its answer would arrive.
      await tracker.evaluate(`(window.__VELKOR_SHELL__.invoke("plugin:window|close", { label: "tracker" }), true)`);
    },
    exit: { code: 0, signal: null },
  },
  {
    // The terminal sends it to the whole foreground process group. The script passes it on to the
    // program once, and ends by it after the program and the service.
    how: "Ctrl-C is pressed",
    end: async (app) => {
      process.kill(-app.pid!, "SIGINT");
    },
    exit: { code: null, signal: "SIGINT" },
  },
  {
    how: "the program crashes",
    end: async (app) => {
      process.kill(await programProcess(app), "SIGSEGV");
    },
    exit: { code: 128 + 11, signal: null },
  },
  {
    // An editor's stop button, `timeout`, `kill`: the script alone gets it. It passes it on and waits
    // for the program, held stopped here so that the order shows: the signal waits in the program
    // while the service still answers.
    how: "the script is sent SIGTERM",
    end: async (app) => {
      const program = await programProcess(app);
      process.kill(program, "SIGSTOP");
      // Stopped before the signal is passed on: a SIGTERM that meets a SIGSTOP not yet acted on is handled
      // first (the lower number goes first), and then never waits.
      await waitFor("the program to stop", async () => {
        const status = await readFile(`/proc/${program}/status`, "utf8");
        return /^State:\s*T/m.test(status);
      });
      process.kill(app.pid!, "SIGTERM");
      const SIGTERM_BIT = 1n << 14n;
      await waitFor("SIGTERM to wait in the stopped program", async () => {
        const status = await readFile(`/proc/${program}/status`, "utf8");
        return (BigInt(`0x${status.match(/^ShdPnd:\s*([0-9a-f]+)$/m)![1]}`) & SIGTERM_BIT) !== 0n;
      });
      const health = await fetch("http://127.0.0.1:47212/health");
      assert.deepEqual(await health.json(), { ok: true }, "the service answers while the program runs");
      process.kill(program, "SIGCONT");
    },
    exit: { code: null, signal: "SIGTERM" },
  },
];

for (const ending of ENDINGS) {
  const name = `run-dev: when ${ending.how}, no process of the run is left and the ports are free`;
  test(name, { timeout: START_TIMEOUT_MS + 60_000 }, async (t) => {
    assert.deepEqual(await takenPorts(), [], "the stand-in service's ports are free before the start");
    const root = await mkdtemp(join(tmpdir(), "velkor-e2e-run-dev-"));
    let app: Program | null = null;
    try {
      app = await Program.launch(root, { program: RUN_DEV, startTimeoutMs: START_TIMEOUT_MS });
      const tracker = await app.window("tracker");
      await tracker.waitForRoute("/auth");
      const health = await fetch("http://127.0.0.1:47212/health");
      assert.deepEqual(await health.json(), { ok: true }, "the run's stand-in service answers");

      await ending.end(app);
      assert.deepEqual(await within("run-dev to end", app.exited, 30_000), ending.exit);
      assert.deepEqual(await leftOver(app.runId, app.pid), [], "processes of the run are left");
      assert.deepEqual(await takenPorts(), [], "ports are still taken");
    } catch (error) {
      if (app) t.diagnostic(`run-dev's output:\n${(await app.log()).trim().split("\n").slice(-40).join("\n")}`);
      throw error;
    } finally {
      await app?.stop();
      await rm(root, { recursive: true, force: true });
    }
  });
}

const REFUSALS: { why: string; takenPort?: number; unset?: string[]; line: RegExp }[] = [
  {
    // The public port listens by then: the service that gave up must not keep it.
    why: "a port of the service is taken",
    takenPort: 47211,
    line: new RegExp(`^run-dev: port 47211 is taken by node \\(pid ${process.pid}: .+\\); .*the program was not started$`),
  },
  {
    why: "there is no display",
    unset: ["DISPLAY", "WAYLAND_DISPLAY"],
    line: /^run-dev: no display \(neither DISPLAY nor WAYLAND_DISPLAY is set\)/,
  },
];

for (const refusal of REFUSALS) {
  test(`run-dev: when ${refusal.why}, it says so in one line and does not start the program`, async () => {
    const root = await mkdtemp(join(tmpdir(), "velkor-e2e-run-dev-"));
    const holder = refusal.takenPort === undefined ? null : await listen(refusal.takenPort);
    const runId = randomUUID();
    try {
      const env: NodeJS.ProcessEnv = { ...process.env, XDG_DATA_HOME: join(root, "data"), VELKOR_E2E_RUN: runId };
      for (const name of refusal.unset ?? []) delete env[name];
      const ended = await new Promise<{ code: number | null; stdout: string; stderr: string }>((resolveEnd) => {
        execFile(RUN_DEV, [], { env, timeout: 120_000 }, (error, stdout, stderr) =>
          resolveEnd({ code: error ? ((error as { code?: number }).code ?? null) : 0, stdout, stderr }),
        );
      });
      const output = `run-dev's output:\n${ended.stdout}${ended.stderr}`;
      assert.equal(ended.code, 1, output);
      const lines = ended.stderr.trimEnd().split("\n");
      assert.equal(lines.length, 1, `one line; ${output}`);
      assert.match(lines[0]!, refusal.line);
      assert.equal(ended.stdout, "", `no output but the line; ${output}`);
      await assert.rejects(stat(join(root, "data", APP_IDENTIFIER)), { code: "ENOENT" }, "the program started");
      assert.deepEqual(await leftOver(runId), [], "processes of the run are left");
      assert.deepEqual(await takenPorts(), refusal.takenPort === undefined ? [] : [refusal.takenPort]);
    } finally {
      if (holder) await new Promise((closed) => holder.close(closed));
      await rm(root, { recursive: true, force: true });
    }
  });
}
