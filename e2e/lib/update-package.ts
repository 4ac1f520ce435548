// Update packages as a release would publish them, for the updater's scenarios: the program itself as
// the package (on Linux an install replaces the program file), signed with the development key by the
// real minisign tool, and the manifest that names it.
//
// The updater checks its manifest over HTTPS, so these scenarios need a build that trusts the stand-in
// service's test CA (-DVELKOR_EXTRA_CA_FILE=<repo>/devservice/certs/test-only-ca.pem) and points its
// update endpoint at the service's update port: scripts/test names it in VELKOR_E2E_UPDATE_PROGRAM.

import { execFile } from "node:child_process";
import { accessSync, constants } from "node:fs";
import { readFile, rm } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const run = promisify(execFile);
const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const DEV_SIGNING_KEY = join(REPO, "config", "dev-update-key.DEVELOPMENT-ONLY.key");

// The CA-trusting build, or why the scenario cannot run.
export function updateProgram(): { path: string } | { skip: string } {
  const path = process.env.VELKOR_E2E_UPDATE_PROGRAM;
  if (!path) {
    return {
      skip:
        "VELKOR_E2E_UPDATE_PROGRAM is not set: the updater needs a build that trusts the stand-in service's test CA " +
        "(-DVELKOR_EXTRA_CA_FILE=devservice/certs/test-only-ca.pem), which scripts/test makes and names there",
    };
  }
  try {
    accessSync(path, constants.X_OK);
  } catch {
    return { skip: `VELKOR_E2E_UPDATE_PROGRAM names no program: ${path}` };
  }
  return { path };
}

// The Base64 of minisign's signature file for `file`, as the manifest's `signature` carries it.
export async function signPackage(file: string, trustedComment: string): Promise<string> {
  const signatureFile = `${file}.minisig`;
  // The development key has no password, so minisign asks nothing.
  await run("minisign", ["-S", "-s", DEV_SIGNING_KEY, "-x", signatureFile, "-t", trustedComment, "-m", file], { timeout: 60_000 });
  try {
    return (await readFile(signatureFile)).toString("base64");
  } finally {
    await rm(signatureFile, { force: true });
  }
}

// The platform key of this machine in the manifest (the updater's own naming).
export function platformKey(): string {
  const arch = { x64: "x86_64", arm64: "aarch64", ia32: "i686", arm: "armv7" }[process.arch as string] ?? "unknown";
  return `linux-${arch}`;
}

export function manifest(version: string, url: string, signature: string, notes = "e2e update"): Record<string, unknown> {
  return {
    version,
    notes,
    pub_date: new Date().toISOString(),
    platforms: { [platformKey()]: { url, signature } },
  };
}
