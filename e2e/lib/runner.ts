// Runs the end-to-end files side by side, as many jobs at once as this process may use cores. The
// program's service addresses are compiled in, so every job gets a network namespace of its own (its
// own loopback, so its own 47210-47212), a desktop session of its own (tests/support/session.sh) and,
// through the harness, data folders of its own. A file whose tests get the stand-in service from
// serviceForFile() is a set of independent scenarios (the service reset and a fresh program for each):
// each scenario is a job. Any other file runs as one job, its tests one after another, as they build on
// each other (run-dev's first start builds build-dev/, windows-deps's cache); one that says it needs the
// package registries runs on the machine's own network instead. Where no private network
// namespace can be had (not root, and no user namespaces), the files run one after another in one
// session, and it says so.
//   node --import tsx lib/runner.ts [test files...]     (from e2e/; default: every tests/*.test.ts)

import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdtemp, readFile, readdir, rm } from "node:fs/promises";
import { availableParallelism, tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { killMarked } from "./program.ts";

const E2E_DIR = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const SESSION = resolve(E2E_DIR, "..", "tests", "support", "session.sh");
const REPORTER = pathToFileURL(join(E2E_DIR, "lib", "outcome-reporter.mjs")).href;
// How node:test marks the tests that a name pattern left out.
const LEFT_OUT = "test name does not match pattern";

// One line of lib/outcome-reporter.mjs.
interface Outcome {
  name: string;
  passed: boolean;
  skip: string | null;
  durationMs: number;
}

interface Job {
  file: string;
  // The one scenario of the file this job runs; null: the whole file.
  scenario: string | null;
  // The machine's own network: the file fetches from the package registries and uses no fixed port.
  registries?: boolean;
}

// The line by which a test file says that it needs the machine's network (the Debian and npm registries).
const REGISTRIES = /^\/\/ e2e: needs the package registries$/m;

interface Ended {
  code: number | null;
  signal: NodeJS.Signals | null;
  output: string;
}

// Jobs running now, each the leader of a process group of its own, for passing a signal on.
const running = new Set<number>();
let stopping: NodeJS.Signals | null = null;

// Runs a job with a mark in its environment that every process it starts inherits, a program started
// as a group of its own included, and once it has ended kills what is left of it by that mark (a test
// process ended by a signal leaves its programs behind).
async function run(command: string[]): Promise<Ended> {
  const job = randomUUID();
  const ended = await spawned(command, { ...process.env, VELKOR_E2E_JOB: job });
  await killMarked(`VELKOR_E2E_JOB=${job}`);
  return ended;
}

function spawned(command: string[], env: NodeJS.ProcessEnv): Promise<Ended> {
  return new Promise((resolveRun) => {
    const chunks: Buffer[] = [];
    const child = spawn(command[0]!, command.slice(1), { cwd: E2E_DIR, env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
    child.stdout.on("data", (chunk: Buffer) => chunks.push(chunk));
    child.stderr.on("data", (chunk: Buffer) => chunks.push(chunk));
    if (child.pid !== undefined) running.add(child.pid);
    const done = (code: number | null, signal: NodeJS.Signals | null, extra = "") => {
      if (child.pid !== undefined) running.delete(child.pid);
      resolveRun({ code, signal, output: Buffer.concat(chunks).toString("utf8") + extra });
    };
    child.once("error", (error) => done(null, null, `${error.message}\n`));
    child.once("close", (code, signal) => done(code, signal));
  });
}

// Brings the namespace's loopback up, and a pair of linked interfaces with an address: with nothing but
// a loopback the browser engine counts itself offline (navigator.onLine false), and the pages wait for
// a network instead of asking the service.
const NETWORK = [
  "ip link set lo up",
  "ip link add velkor0 type veth peer name velkor1",
  "ip addr add 192.0.2.1/24 dev velkor0",
  "ip link set velkor1 up",
  "ip link set velkor0 up",
  // Qt 6.8's engine also wants a route off the machine before it counts itself online.
  "ip route add default dev velkor0",
].join(" && ");

// The command prefix that runs a command in a network namespace of its own, or null where none can be
// made.
async function isolation(): Promise<string[] | null> {
  const ways = process.getuid?.() === 0 ? [["--net"], ["--net", "--map-root-user"]] : [["--net", "--map-root-user"]];
  for (const way of ways) {
    const prefix = ["unshare", ...way, "--", "bash", "-c", `${NETWORK} && exec "$@"`, "netns"];
    if ((await run([...prefix, "true"])).code === 0) return prefix;
  }
  return null;
}

function testCommand(file: string, outcomes: string, namePattern: string | null): string[] {
  return [
    process.execPath,
    "--import",
    "tsx",
    "--test",
    "--test-reporter=spec",
    "--test-reporter-destination=stdout",
    `--test-reporter=${REPORTER}`,
    `--test-reporter-destination=${outcomes}`,
    ...(namePattern === null ? [] : [`--test-name-pattern=${namePattern}`]),
    file,
  ];
}

const exactly = (name: string) => `^${name.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&")}$`;

async function readOutcomes(file: string): Promise<Outcome[]> {
  const text = await readFile(file, "utf8").catch(() => "");
  return text
    .split("\n")
    .filter((line) => line !== "")
    .map((line) => JSON.parse(line) as Outcome);
}

// Runs `work` on every item, `slots` at a time, in order.
async function pool<T>(items: T[], slots: number, work: (item: T) => Promise<void>): Promise<void> {
  let next = 0;
  const worker = async () => {
    while (next < items.length && stopping === null) await work(items[next++]!);
  };
  await Promise.all(Array.from({ length: Math.min(slots, items.length) }, worker));
}

async function sequential(files: string[]): Promise<number> {
  console.error(
    "e2e: no private network namespace can be made here (unshare --net needs root, or user namespaces for " +
      "--map-root-user), so the files run one after another in one desktop session",
  );
  const command = [process.execPath, "--import", "tsx", "--test", "--test-concurrency=1", ...files];
  if (!process.env.VELKOR_TEST_SESSION) command.unshift(SESSION);
  const child = spawn(command[0]!, command.slice(1), { cwd: E2E_DIR, stdio: "inherit" });
  return new Promise((resolveCode) => child.once("close", (code) => resolveCode(code ?? 1)));
}

async function main(): Promise<number> {
  const args = process.argv.slice(2);
  const files =
    args.length > 0
      ? args.map((file) => relative(E2E_DIR, resolve(file)))
      : (await readdir(join(E2E_DIR, "tests"))).filter((name) => name.endsWith(".test.ts")).sort().map((name) => join("tests", name));
  const netns = await isolation();
  if (netns === null) return sequential(files);

  const slots = Number(process.env.VELKOR_E2E_JOBS) || availableParallelism();
  const work = await mkdtemp(join(tmpdir(), "velkor-e2e-runner-"));
  let outcomeFiles = 0;
  const outcomesFile = () => join(work, `${++outcomeFiles}.jsonl`);
  const started = Date.now();
  let failed = 0;
  try {
    // The longest first, so that none starts last: whole files (run-dev builds), then the files whose
    // scenarios wait for capture runs a minute apart, then the rest.
    const whole: Job[] = [];
    const waiting: string[] = [];
    const quick: string[] = [];
    for (const file of files) {
      const source = await readFile(join(E2E_DIR, file), "utf8");
      if (!/\bserviceForFile\(/.test(source)) whole.push({ file, scenario: null, registries: REGISTRIES.test(source) });
      else (/\bdeadlinesWithRuns\(/.test(source) ? waiting : quick).push(file);
    }
    const scenarioFiles = [...waiting, ...quick];
    // A file's scenarios, listed by a run that leaves them all out (its service still starts, hence
    // the namespace).
    const listed = new Map<string, string[]>();
    await pool(scenarioFiles, slots, async (file) => {
      const outcomes = outcomesFile();
      const listing = await run([...netns, ...testCommand(file, outcomes, "(?!)")]);
      const names = (await readOutcomes(outcomes)).map((outcome) => outcome.name);
      if (listing.code !== 0 || names.length === 0) {
        failed++;
        console.log(`✖ ${file}: its scenarios could not be listed\n${listing.output}`);
      }
      listed.set(file, [...new Set(names)]);
    });
    const jobs: Job[] = [...whole, ...scenarioFiles.flatMap((file) => (listed.get(file) ?? []).map((scenario) => ({ file, scenario })))];
    console.log(`e2e: ${jobs.length} jobs (${files.length} files), ${slots} at a time, each in a network namespace and desktop session of its own`);

    await pool(jobs, slots, async (job) => {
      const outcomes = outcomesFile();
      const ended = await run([...(job.registries ? [] : netns), SESSION, ...testCommand(job.file, outcomes, job.scenario === null ? null : exactly(job.scenario))]);
      const ran = (await readOutcomes(outcomes)).filter(
        (outcome) => outcome.skip !== LEFT_OUT && (job.scenario === null || outcome.name === job.scenario),
      );
      for (const outcome of ran) {
        const mark = !outcome.passed ? "✖" : outcome.skip !== null ? "﹣" : "✔";
        const how = outcome.skip !== null ? `skipped: ${outcome.skip}` : `${(outcome.durationMs / 1000).toFixed(1)} s`;
        console.log(`${mark} ${job.file} › ${outcome.name} (${how})`);
      }
      const ok = ended.code === 0 && ran.length > 0 && ran.every((outcome) => outcome.passed);
      if (!ok) {
        failed++;
        const what = job.scenario === null ? job.file : `${job.file} › ${job.scenario}`;
        const why = ran.length === 0 ? "ran no test" : `ended with ${ended.signal ?? ended.code}`;
        const output = ended.output
          .split("\n")
          .filter((line) => !line.endsWith(`# ${LEFT_OUT}`))
          .join("\n")
          .trimEnd();
        console.log(`✖ ${what}: ${why}; its output:\n${output}\n✖ (end of ${what})`);
      }
    });
    const minutes = ((Date.now() - started) / 60_000).toFixed(1);
    console.log(`e2e: ${jobs.length} jobs in ${minutes} min, ${failed === 0 ? "all passed" : `${failed} failed`}`);
  } finally {
    await rm(work, { recursive: true, force: true });
  }
  if (stopping !== null) return 128 + (stopping === "SIGINT" ? 2 : 15);
  return failed === 0 ? 0 : 1;
}

for (const signal of ["SIGINT", "SIGTERM"] as const) {
  process.on(signal, () => {
    stopping = signal;
    for (const pid of running) {
      try {
        process.kill(-pid, signal);
      } catch {
        // Already gone.
      }
    }
  });
}

process.exitCode = await main();
