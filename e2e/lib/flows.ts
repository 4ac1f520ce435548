// Steps that many scenarios take on the way to what they test.

import { createHash } from "node:crypto";
import { readdir } from "node:fs/promises";
import { join } from "node:path";
import type { AppPage } from "./devtools.ts";
import type { Program } from "./program.ts";

export const SIGN_IN_BUTTON = "متابعة عبر المتصفح";

// Signs the main window in through the browser stand-in (which allows) and waits for the contracts.
export async function signIn(app: Program): Promise<AppPage> {
  const tracker = await app.window("tracker");
  await tracker.waitForRoute("/auth");
  await tracker.click(SIGN_IN_BUTTON);
  await tracker.waitForRoute("/contracts", { timeoutMs: 30_000 });
  return tracker;
}

export function sha256Hex(bytes: Uint8Array): string {
  return createHash("sha256").update(bytes).digest("hex");
}

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

export function isPng(bytes: Buffer): boolean {
  return bytes.subarray(0, 8).equals(PNG_SIGNATURE);
}

// The capture files waiting in the data folder (encrypted screenshots not yet uploaded).
export async function captureFiles(app: Program): Promise<string[]> {
  const dir = join(app.appDataDir, "captures");
  return (await readdir(dir).catch(() => [] as string[])).filter((name) => name.endsWith(".bin")).sort();
}
