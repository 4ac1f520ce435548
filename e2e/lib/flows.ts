// Steps that many scenarios take on the way to what they test.

import { createHash } from "node:crypto";
import { mkdir, readdir } from "node:fs/promises";
import { join } from "node:path";
import type { AppPage } from "./devtools.ts";
import { ARTIFACTS_DIR } from "./harness.ts";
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

// The windows that the web interface opens itself, as its window table gives them. Scenarios open
// them through the same framework operation the interface calls, from a window's own bridge.
export const APP_WINDOWS = {
  diary: { label: "work-diary", title: "سجل الساعات", url: "#/diary", width: 1320, height: 860, minWidth: 1100, minHeight: 760 },
  settings: { label: "settings", title: "الإعدادات", url: "#/settings", width: 1180, height: 860, minWidth: 980, minHeight: 760 },
  updates: { label: "updates", title: "حول والتحديثات", url: "#/about", width: 760, height: 640, minWidth: 640, minHeight: 560 },
} as const;

export async function openAppWindow(app: Program, from: AppPage, key: keyof typeof APP_WINDOWS): Promise<AppPage> {
  const entry = APP_WINDOWS[key];
  await from.invoke("plugin:webview|create_webview_window", {
    options: { ...entry, resizable: true, decorations: true, focus: true, center: true },
  });
  return app.window(entry.label);
}

export interface StoredSession {
  accessToken: string | null;
  refreshToken: string | null;
  expiresAt: string | null;
  user: { name?: string } | null;
}

// The session record the window's store keeps in local storage, or null when there is none, with its
// tokens opened in the page as the page itself opens them: AES-GCM under the key the shell hands it, Base64
// of the nonce and ciphertext under `sealed`, the field's name as associated data.
export async function storedSession(page: AppPage): Promise<StoredSession | null> {
  return page.evaluate<StoredSession | null>(`(async () => {
    const text = localStorage.getItem("velkor-tracker-auth");
    if (text === null) return null;
    const state = JSON.parse(text).state;
    const key = await window.__VELKOR_SHELL__.sessionKey();
    for (const field of ["accessToken", "refreshToken"]) {
      if (!state[field] || typeof state[field].sealed !== "string") continue;
      const bytes = Uint8Array.from(atob(state[field].sealed), (c) => c.charCodeAt(0));
      const opened = await crypto.subtle.decrypt(
        { name: "AES-GCM", iv: bytes.subarray(0, 12), additionalData: new TextEncoder().encode(field) }, key, bytes.subarray(12));
      state[field] = new TextDecoder().decode(opened);
    }
    return state;
  })()`);
}

// The theme marks on a window's root element.
export function rootTheme(page: AppPage): Promise<{ dark: boolean; theme: string | null }> {
  return page.evaluate(`({ dark: document.documentElement.classList.contains("dark"), theme: document.documentElement.dataset.theme ?? null })`);
}

// Screens as a person sees them, kept for looking at (e2e/artifacts/screens/, not under version control).
export const SCREENS_DIR = join(ARTIFACTS_DIR, "screens");

export async function saveScreen(page: AppPage, name: string): Promise<void> {
  await mkdir(SCREENS_DIR, { recursive: true });
  // Fonts and images settle before the picture is taken.
  await page.evaluate(`document.fonts.ready.then(() => Promise.all([...document.images].map((img) => img.decode().catch(() => null)))).then(() => true)`);
  await page.screenshot(join(SCREENS_DIR, `${name}.png`));
}

// The value shown right after a caption (summary cards, version tiles): the text of the element that
// follows the one whose whole text is the caption; null when no such caption is shown.
export function captionValue(page: AppPage, caption: string): Promise<string | null> {
  return page.call<string | null>(
    `((caption) => {
      const norm = (s) => (s ?? "").replace(/\\s+/g, " ").trim();
      const label = [...document.querySelectorAll("body *")].find((el) => el.children.length === 0 && norm(el.innerText) === caption);
      return label && label.nextElementSibling ? norm(label.nextElementSibling.innerText) : null;
    })`,
    caption,
  );
}
