// The browser stand-in on its own, against the real stand-in service and a loopback listener shaped
// like the program's: when a sign-in scenario fails, this tells whether the stand-in is to blame.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createServer, type IncomingMessage } from "node:http";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";
import { serviceForFile } from "../lib/harness.ts";
import { BIN_DIR, type OpenedAddress } from "../lib/program.ts";

const run = promisify(execFile);
const service = serviceForFile();

interface Callback {
  url: URL;
  opened: OpenedAddress[];
}

// Opens the address with the stand-in the way the program does (xdg-open found on PATH) and gives
// what reached the loopback listener, if anything, with the stand-in's log.
async function openWithListener(address: (redirectUri: string) => string, decisions: string): Promise<Callback | { url: null; opened: OpenedAddress[] }> {
  const dir = await mkdtemp(join(tmpdir(), "velkor-e2e-browser-"));
  let request: IncomingMessage | null = null;
  const listener = createServer((req, res) => {
    request ??= req;
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", Connection: "close" });
    res.end("<!DOCTYPE html><html><head><title>answered</title></head></html>");
  });
  await new Promise<void>((resolve) => listener.listen(0, "127.0.0.1", resolve));
  try {
    const port = (listener.address() as { port: number }).port;
    const log = join(dir, "browser.log");
    await run("xdg-open", [address(`http://127.0.0.1:${port}/callback`)], {
      env: { ...process.env, PATH: `${BIN_DIR}:${process.env.PATH}`, VELKOR_E2E_BROWSER_LOG: log, VELKOR_E2E_BROWSER_DECISION: decisions },
    }).catch(() => undefined);
    const opened = (await readFile(log, "utf8")).trim().split("\n").map((line) => JSON.parse(line) as OpenedAddress);
    const got = request as IncomingMessage | null;
    return { url: got ? new URL(got.url ?? "/", `http://127.0.0.1:${port}`) : null, opened };
  } finally {
    listener.close();
    await rm(dir, { recursive: true, force: true });
  }
}

function authorizeAddress(redirectUri: string): string {
  const query = new URLSearchParams({
    client_id: "velkor-tracker-desktop",
    redirect_uri: redirectUri,
    response_type: "code",
    state: "state-from-the-screen-0123456789ab",
    code_challenge: "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
    code_challenge_method: "S256",
    scope: "tracker:read tracker:write",
  });
  return `${service().webBase}/oauth/authorize?${query}`;
}

test("the stand-in answers the authorize page like a person and lands on the loopback listener", async () => {
  const cases = [
    { decision: "allow", expect: { code: /^.+$/, error: null, error_description: null } },
    { decision: "deny", expect: { code: null, error: /^access_denied$/, error_description: /.+/ } },
  ] as const;
  for (const { decision, expect } of cases) {
    const { url, opened } = await openWithListener(authorizeAddress, decision);
    assert.ok(url, `${decision}: nothing reached the listener; log: ${JSON.stringify(opened)}`);
    assert.equal(url.pathname, "/callback");
    assert.equal(url.searchParams.get("state"), "state-from-the-screen-0123456789ab", decision);
    for (const key of ["code", "error", "error_description"] as const) {
      const pattern = expect[key];
      const value = url.searchParams.get(key);
      if (pattern === null) assert.equal(value, null, `${decision}: ${key}`);
      else assert.match(value ?? "", pattern, `${decision}: ${key}`);
    }
    assert.equal(opened.length, 1);
    const [record] = opened;
    assert.equal(record?.kind, "authorize");
    assert.equal(record?.decision, decision);
    assert.equal(record?.error, null);
    // Page, pressed button with its redirect, then the listener's page.
    assert.deepEqual(
      record?.visits.map((v) => [v.method, new URL(v.url).pathname, v.status]),
      [
        ["GET", "/oauth/authorize", 200],
        ["POST", "/oauth/authorize", 302],
        ["GET", "/callback", 200],
      ],
    );
    assert.equal(record?.visits.at(-1)?.title, "answered");
  }
});

test("a refused authorize request goes straight back to the listener, and other addresses are only recorded", async () => {
  const bad = (redirectUri: string) => authorizeAddress(redirectUri).replace("code_challenge_method=S256", "code_challenge_method=plain");
  const refused = await openWithListener(bad, "allow");
  assert.equal(refused.url?.searchParams.get("error"), "invalid_request");
  assert.equal(refused.opened[0]?.error, null);

  const before = (await service().requests()).length;
  const other = await openWithListener(() => `${service().webBase}/messages`, "allow");
  assert.equal(other.url, null);
  assert.deepEqual(
    other.opened.map((o) => [o.kind, o.url, o.visits.length]),
    [["other", `${service().webBase}/messages`, 0]],
  );
  assert.equal((await service().requests()).length, before, "the stand-in fetched an address that is not the authorize page");
});
