// The tokens, the capture key and the session key stay where they belong: after a sign-in and a capture
// run that reached the service, none of them appears in the program's output, in any console message of
// any page, or in any file the program wrote, the browser engine's profile included (the keys live in the
// Secret Service, the session's tokens rest sealed under one of them).

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { once } from "node:events";
import { lstat, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { createInterface } from "node:readline";
import { test } from "node:test";
import { promisify } from "node:util";
import CDP from "chrome-remote-interface";
import type { AppPage } from "../lib/devtools.ts";
import { captureFiles, signIn, storedSession, type StoredSession } from "../lib/flows.ts";
import { TEST_TIMEOUT_MS, scenario, serviceForFile } from "../lib/harness.ts";
import { APP_IDENTIFIER, Program } from "../lib/program.ts";
import { waitFor, within } from "../lib/wait.ts";

const service = serviceForFile();
const run = promisify(execFile);

// Every console message, exception and log entry of every page target, each kept as the whole protocol
// event (arguments, previews and stack included), from the moment the page appears.
class ConsoleRecorder {
  readonly events: string[] = [];
  readonly attached = new Set<string>();
  private readonly clients: CDP.Client[] = [];
  private stopped = false;
  private readonly polling: Promise<void>;

  constructor(private readonly port: number) {
    this.polling = this.poll();
  }

  private async poll(): Promise<void> {
    while (!this.stopped) {
      const targets = await CDP.List({ host: "127.0.0.1", port: this.port }).catch(() => []);
      for (const target of targets) {
        if (target.type !== "page" || this.attached.has(target.id)) continue;
        this.attached.add(target.id);
        await this.attach(target.id, target.url).catch(() => this.attached.delete(target.id));
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }

  private async attach(id: string, url: string): Promise<void> {
    const client = await CDP({ host: "127.0.0.1", port: this.port, target: id, local: true });
    this.clients.push(client);
    const keep = (method: string) => (params: unknown) => this.events.push(`${url} ${method} ${JSON.stringify(params)}`);
    client.on("Runtime.consoleAPICalled", keep("Runtime.consoleAPICalled"));
    client.on("Runtime.exceptionThrown", keep("Runtime.exceptionThrown"));
    client.on("Log.entryAdded", keep("Log.entryAdded"));
    // Enabling replays what the page logged before this client came.
    await Promise.all([client.Runtime.enable(), client.Log.enable()]);
  }

  async stop(): Promise<void> {
    this.stopped = true;
    await this.polling;
    await Promise.all(this.clients.map((client) => client.close().catch(() => undefined)));
  }
}

interface Secret {
  name: string;
  forms: Buffer[];
}

// A text as the program or the engine could write it: UTF-8 or UTF-16.
function textForms(text: string): Buffer[] {
  return [Buffer.from(text, "utf8"), Buffer.from(text, "utf16le")];
}

function findings(secrets: Secret[], where: string, bytes: Buffer): string[] {
  return secrets.filter((secret) => secret.forms.some((form) => bytes.includes(form))).map((secret) => `${secret.name} in ${where}`);
}

// Every regular file under `folder`.
async function filesUnder(folder: string): Promise<string[]> {
  const files: string[] = [];
  for (const entry of await readdir(folder, { withFileTypes: true }).catch(() => [])) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) files.push(...(await filesUnder(path)));
    else if ((await lstat(path)).isFile()) files.push(path);
  }
  return files;
}

// A key the program keeps in the Secret Service (Base64 of its 32 bytes), in every form it could be written
// in: the text, hex and Base64url, each as UTF-8 and UTF-16, and the bytes themselves.
async function storedKey(user: "capture-key" | "session-key"): Promise<Buffer[]> {
  const { stdout } = await run("secret-tool", ["lookup", "service", APP_IDENTIFIER, "user", user]);
  const key = stdout.trim();
  const bytes = Buffer.from(key, "base64");
  assert.equal(bytes.length, 32, `the Secret Service holds the ${user}`);
  return [...[key, bytes.toString("hex"), bytes.toString("base64url")].flatMap(textForms), bytes];
}

test(
  "secrets: no token, no capture key and no session key in standard error, the pages' consoles or any file the program wrote",
  { timeout: TEST_TIMEOUT_MS },
  (t) =>
    scenario(t, service(), async (app) => {
      const consoles = new ConsoleRecorder(app.devtoolsPort);
      let session: StoredSession | null = null;
      let record = "";
      try {
        const tracker = await signIn(app);
        const seed = await service().seed();
        await tracker.click("فتح التتبع", { near: seed.contracts[0]!.project_title });
        await tracker.waitForRoute("/tracker");
        await tracker.click("بدء التتبع");
        // The session's first capture run: its segment and screenshot reach the service.
        await service().waitForCounts({ segments: 1, screenshots: 1 }, 60_000);
        // One capture file that stays, to look into as well.
        await tracker.invoke("capture_screenshot", { captureAll: false });
        session = await storedSession(tracker);
        record = (await tracker.localStorage("velkor-tracker-auth")) ?? "";
        // Ended as a person's quit ends it, so that everything the program keeps is written out.
        await tracker.evaluate(`(window.__VELKOR_SHELL__.invoke("plugin:process|exit", { code: 0 }), true)`);
        assert.deepEqual(await within("the program to exit", app.exited, 30_000), { code: 0, signal: null });
      } finally {
        await consoles.stop();
      }

      const issued = service().issuedTokens();
      assert.ok(session?.accessToken && issued.accessTokens.includes(session.accessToken), "the window holds an issued access token");
      assert.ok(session?.refreshToken && issued.refreshTokens.includes(session.refreshToken), "the window holds an issued refresh token");
      const secrets: Secret[] = [
        ...issued.accessTokens.map((token, i) => ({ name: `access token ${i + 1}`, forms: textForms(token) })),
        ...issued.refreshTokens.map((token, i) => ({ name: `refresh token ${i + 1}`, forms: textForms(token) })),
        { name: "the capture key", forms: await storedKey("capture-key") },
        { name: "the session key", forms: await storedKey("session-key") },
      ];

      const found: string[] = [];
      found.push(...findings(secrets, "the program's output", await readFile(app.logFile)));
      assert.ok(consoles.attached.size >= 1, "the console of the main window was recorded");
      for (const event of consoles.events) {
        found.push(...findings(secrets, `the console: ${event.slice(0, 200)}`, Buffer.from(event)));
      }

      // Every file in the data, config and cache folders the program was given, the engine's profile too.
      const files: string[] = [];
      for (const folder of ["data", "config", "cache"]) files.push(...(await filesUnder(join(app.root, folder))));
      const names = files.map((file) => relative(app.root, file));
      // queue.db and the capture files are among them.
      assert.ok(names.includes(join("data", APP_IDENTIFIER, "queue.db")), `queue.db among ${names.join(", ")}`);
      assert.ok((await captureFiles(app)).length >= 1, "a capture file is left to look into");
      for (const file of files) found.push(...findings(secrets, relative(app.root, file), await readFile(file)));
      assert.deepEqual(found, []);

      // The search itself finds what is there: the profile does hold the stored session, sealed.
      const sealedToken = (JSON.parse(record) as { state: { refreshToken: { sealed: string } } }).state.refreshToken.sealed;
      const stored: Secret[] = [{ name: "the sealed refresh token", forms: textForms(sealedToken) }];
      const inProfile: string[] = [];
      for (const file of await filesUnder(join(app.appDataDir, "webview"))) inProfile.push(...findings(stored, file, await readFile(file)));
      assert.ok(inProfile.length > 0, "the stored session was not found in the profile, so the search cannot be trusted");
      t.diagnostic(`looked into ${files.length} files and ${consoles.events.length} console events of ${consoles.attached.size} pages`);
    }),
);

const SESSION_RECORD = "velkor-tracker-auth";
const SIGNED_OUT_RECORD = '{"state":{"accessToken":null,"refreshToken":null,"expiresAt":null,"user":null},"version":2}';

// The tracker window's sign-in screen, shown once the stored session has been read.
async function showsSignIn(app: Program): Promise<AppPage> {
  const tracker = await app.window("tracker");
  await tracker.waitForRoute("/auth");
  await tracker.waitForText("ربط التطبيق بحسابك");
  return tracker;
}

test(
  "secrets: the profile in a session whose credential store lacks its session key reads as signed out, and a new sign-in holds",
  { timeout: TEST_TIMEOUT_MS },
  (t) =>
    scenario(t, service(), async (app) => {
      const first = await signIn(app);
      const record = await first.localStorage(SESSION_RECORD);
      await first.evaluate(`(window.__VELKOR_SHELL__.invoke("plugin:process|exit", { code: 0 }), true)`);
      await within("the program to exit", app.exited, 30_000);
      // The same profile, now where the credential store has no session key for it.
      await run("secret-tool", ["clear", "service", APP_IDENTIFIER, "user", "session-key"]);

      const again = await Program.launch(app.root);
      try {
        const tracker = await showsSignIn(again);
        assert.equal(await tracker.localStorage(SESSION_RECORD), record, "the record stays for a session that has its key");
        assert.deepEqual(tracker.messages.filter((m) => m.kind === "exception"), []);
        // A new key was made and kept: a new sign-in is sealed under it and outlives a reload.
        await signIn(again);
        const session = await storedSession(tracker);
        assert.ok(session?.accessToken && session.refreshToken, "the new sign-in is stored");
        await tracker.reload();
        await tracker.waitForRoute("/contracts");
      } finally {
        await again.stop();
      }
    }),
);

// A session bus of its own on which no Secret Service runs and none can be started on demand.
async function busWithoutSecretService(): Promise<{ address: string; stop: () => Promise<void> }> {
  const folder = await mkdtemp(join(tmpdir(), "velkor-bus-"));
  await writeFile(
    join(folder, "bus.conf"),
    `<busconfig><type>session</type><listen>unix:dir=${folder}</listen><auth>EXTERNAL</auth>` +
      `<policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy></busconfig>\n`,
  );
  const daemon = spawn("dbus-daemon", [`--config-file=${join(folder, "bus.conf")}`, "--nofork", "--print-address=1"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const [address] = (await within("the private bus", once(createInterface({ input: daemon.stdout! }), "line"), 15_000)) as string[];
  return {
    address: address!,
    stop: async () => {
      daemon.kill();
      await rm(folder, { recursive: true, force: true });
    },
  };
}

test(
  "secrets: with the credential store out of reach at start the program starts signed out, and a sign-in is not kept",
  { timeout: TEST_TIMEOUT_MS },
  async (t) => {
    const bus = await busWithoutSecretService();
    try {
      await scenario(
        t,
        service(),
        async (app) => {
          const tracker = await showsSignIn(app);
          // The window works: the person signs in and reaches the contracts.
          await signIn(app);
          assert.equal(await tracker.localStorage(SESSION_RECORD), SIGNED_OUT_RECORD, "no token may rest without the key");
          await waitFor("the page to say why", () =>
            tracker.messages.some((m) => m.text.startsWith("session key unavailable, the session is not kept: keyring error: ")),
          );
          await tracker.reload();
          await showsSignIn(app);
        },
        { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } },
      );
    } finally {
      await bus.stop();
    }
  },
);
