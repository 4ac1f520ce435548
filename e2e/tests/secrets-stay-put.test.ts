// The tokens and the capture key stay where they belong: after a sign-in and a capture run that reached
// the service, none of them appears in the program's output, in any console message of any page, or in
// any file the program wrote outside the browser engine's profile (the key lives in the Secret Service).

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { lstat, readdir, readFile } from "node:fs/promises";
import { join, relative } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";
import CDP from "chrome-remote-interface";
import { captureFiles, signIn, storedSession } from "../lib/flows.ts";
import { TEST_TIMEOUT_MS, scenario, serviceForFile } from "../lib/harness.ts";
import { APP_IDENTIFIER } from "../lib/program.ts";
import { within } from "../lib/wait.ts";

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

// Every regular file under `folder`, but for the subtrees in `skip`.
async function filesUnder(folder: string, skip: string[] = []): Promise<string[]> {
  const files: string[] = [];
  for (const entry of await readdir(folder, { withFileTypes: true }).catch(() => [])) {
    const path = join(folder, entry.name);
    if (skip.includes(path)) continue;
    if (entry.isDirectory()) files.push(...(await filesUnder(path, skip)));
    else if ((await lstat(path)).isFile()) files.push(path);
  }
  return files;
}

async function captureKey(): Promise<string> {
  const { stdout } = await run("secret-tool", ["lookup", "service", APP_IDENTIFIER, "user", "capture-key"]);
  return stdout.trim();
}

test(
  "secrets: no token and no capture key in standard error, the pages' consoles or the files outside the profile",
  { timeout: TEST_TIMEOUT_MS },
  (t) =>
    scenario(t, service(), async (app) => {
      const consoles = new ConsoleRecorder(app.devtoolsPort);
      let accessToken = "";
      let refreshToken = "";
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
        const session = await storedSession(tracker);
        accessToken = session?.accessToken ?? "";
        refreshToken = session?.refreshToken ?? "";
        // Ended as a person's quit ends it, so that everything the program keeps is written out.
        await tracker.evaluate(`(window.__VELKOR_SHELL__.invoke("plugin:process|exit", { code: 0 }), true)`);
        assert.deepEqual(await within("the program to exit", app.exited, 30_000), { code: 0, signal: null });
      } finally {
        await consoles.stop();
      }

      assert.ok(accessToken.length >= 16 && refreshToken.length >= 16, "the window holds a session");
      const key = await captureKey();
      const keyBytes = Buffer.from(key, "base64");
      assert.equal(keyBytes.length, 32, "the Secret Service holds the capture key");
      const keyTexts = [key, keyBytes.toString("hex"), keyBytes.toString("base64url")];
      const secrets: Secret[] = [
        { name: "the access token", forms: textForms(accessToken) },
        { name: "the refresh token", forms: textForms(refreshToken) },
        { name: "the capture key", forms: [...keyTexts.flatMap(textForms), keyBytes] },
      ];

      const found: string[] = [];
      found.push(...findings(secrets, "the program's output", await readFile(app.logFile)));
      assert.ok(consoles.attached.size >= 1, "the console of the main window was recorded");
      for (const event of consoles.events) {
        found.push(...findings(secrets, `the console: ${event.slice(0, 200)}`, Buffer.from(event)));
      }

      // The data, config and cache folders the program was given; the engine's profile is the one
      // place where the session may rest.
      const profile = join(app.appDataDir, "webview");
      const files: string[] = [];
      for (const folder of ["data", "config", "cache"]) files.push(...(await filesUnder(join(app.root, folder), [profile])));
      const names = files.map((file) => relative(app.root, file));
      // queue.db and the capture files are among them.
      assert.ok(names.includes(join("data", APP_IDENTIFIER, "queue.db")), `queue.db among ${names.join(", ")}`);
      assert.ok((await captureFiles(app)).length >= 1, "a capture file is left to look into");
      for (const file of files) found.push(...findings(secrets, relative(app.root, file), await readFile(file)));
      assert.deepEqual(found, []);

      // The search itself finds what is there: the profile does hold the session.
      const inProfile: string[] = [];
      for (const file of await filesUnder(profile)) inProfile.push(...findings(secrets.slice(0, 2), file, await readFile(file)));
      assert.ok(inProfile.length > 0, "the stored session was not found in the profile, so the search cannot be trusted");
      t.diagnostic(`looked into ${files.length} files and ${consoles.events.length} console events of ${consoles.attached.size} pages`);
    }),
);
