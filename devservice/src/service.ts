// Starts the stand-in service: the public web site and API, the HTTPS update server and the control
// interface, all on loopback, sharing one in-memory state.

import { createServer } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { IncomingMessage, ServerResponse } from "node:http";
import { API_PREFIX, handleApi } from "./api.ts";
import { ensureCerts } from "./certs.ts";
import { createControlHandler, type UpdateStore } from "./control.ts";
import { Faults } from "./faults.ts";
import { apiError, sendBytes, sendHtml, sendJson, sendNoContent } from "./http-util.ts";
import { Listener } from "./listener.ts";
import { handleAuthorizeDecision, handleAuthorizePage, handleToken } from "./oauth.ts";
import { pageFor } from "./pages.ts";
import { createPipeline } from "./pipeline.ts";
import { defaultSeed, emptySeed, type SeedData } from "./seed.ts";
import { DEFAULT_SETTINGS, ServiceState, type Settings } from "./state.ts";

export const DEFAULT_CERT_DIR = fileURLToPath(new URL("../certs/", import.meta.url));

export interface DevServiceOptions {
  host?: string;
  publicPort?: number;
  // null: no update server (and no certificates needed).
  updatesPort?: number | null;
  controlPort?: number;
  certDir?: string;
  seed?: "default" | "empty" | SeedData;
  settings?: Partial<Settings>;
  clientIds?: string[];
  corsOrigins?: string[];
  clock?: () => number;
  log?: ((line: string) => void) | null;
}

export interface DevService {
  webBase: string;
  apiBase: string;
  tokenEndpoint: string;
  updatesBase: string | null;
  manifestUrl: string | null;
  controlBase: string;
  caFile: string | null;
  state: ServiceState;
  faults: Faults;
  close(): Promise<void>;
}

export async function startDevService(options: DevServiceOptions = {}): Promise<DevService> {
  const host = options.host ?? "127.0.0.1";
  const seed = options.seed === "empty" ? emptySeed() : options.seed === "default" || !options.seed ? defaultSeed() : options.seed;
  const state = new ServiceState(seed, { ...DEFAULT_SETTINGS, ...options.settings }, options.clock ?? Date.now);
  const faults = new Faults();
  const updates: UpdateStore = { manifest: null, packages: new Map() };
  const oauth = { clientIds: options.clientIds ?? ["velkor-tracker-desktop"] };
  const corsOrigins = options.corsOrigins ?? ["app://localhost"];
  const log = options.log ?? null;

  let webBase = "";
  const publicRoute = async (req: IncomingMessage, res: ServerResponse, url: URL): Promise<void> => {
    const method = req.method ?? "GET";
    const path = url.pathname;
    if (path === "/oauth/authorize" && method === "GET") return handleAuthorizePage(state, oauth, url, res);
    if (path === "/oauth/authorize" && method === "POST") return handleAuthorizeDecision(state, req, res);
    if (path === "/oauth/token" && method === "POST") return handleToken(state, oauth, req, res);
    if (path.startsWith(`${API_PREFIX}/`)) return handleApi({ state, publicBase: () => webBase }, req, res, url);
    const thumb = /^\/thumbs\/(\d+)\.png$/.exec(path);
    if (thumb && method === "GET") {
      // The stored PNG itself: the engine scales it to the thumbnail's box.
      const bytes = state.screenshotBytes.get(Number(thumb[1]));
      if (!bytes) throw apiError(404, "no such thumbnail");
      return sendBytes(res, "image/png", bytes);
    }
    const page = method === "GET" ? pageFor(path) : null;
    if (page !== null) return sendHtml(res, 200, page);
    throw apiError(404, `nothing at ${method} ${path}`);
  };

  const updatesRoute = (req: IncomingMessage, res: ServerResponse, url: URL): void => {
    const match = /^\/downloads\/tracker\/([A-Za-z0-9._-]+)$/.exec(url.pathname);
    if (!match || req.method !== "GET") throw apiError(404, `nothing at ${req.method} ${url.pathname}`);
    if (match[1] === "latest.json") {
      // No manifest published: no update.
      if (updates.manifest === null) return sendNoContent(res, { "Cache-Control": "no-store" });
      return sendJson(res, 200, updates.manifest, { "Cache-Control": "no-store" });
    }
    const bytes = updates.packages.get(match[1]!);
    if (!bytes) throw apiError(404, `no package ${match[1]}`);
    sendBytes(res, "application/octet-stream", bytes);
  };

  const publicServer = createServer(createPipeline({ server: "public", state, faults, corsOrigins, log }, publicRoute));
  const publicListener = new Listener(publicServer, host, options.publicPort ?? 47210);

  let updatesListener: Listener | null = null;
  let caFile: string | null = null;
  if (options.updatesPort !== null) {
    const certs = ensureCerts(options.certDir ?? DEFAULT_CERT_DIR);
    caFile = certs.caFile;
    const server = createHttpsServer(
      { key: readFileSync(certs.keyFile), cert: readFileSync(certs.certFile) },
      createPipeline({ server: "updates", state, faults, corsOrigins: [], log }, updatesRoute),
    );
    updatesListener = new Listener(server, host, options.updatesPort ?? 47211);
  }

  let controlBase = "";
  const addresses = () => ({
    webBase,
    apiBase: `${webBase}${API_PREFIX}`,
    tokenEndpoint: `${webBase}/oauth/token`,
    updatesBase: updatesListener ? `https://${host}:${updatesListener.port}` : null,
    manifestUrl: updatesListener ? `https://${host}:${updatesListener.port}/downloads/tracker/latest.json` : null,
    controlBase,
    caFile,
  });
  const resetAll = async () => {
    state.reset();
    faults.clear();
    updates.manifest = null;
    updates.packages.clear();
    await publicListener.goOnline();
    await updatesListener?.goOnline();
  };
  const controlServer = createServer(
    createControlHandler({ state, faults, publicListener, updatesListener, updates, addresses }, resetAll),
  );
  const controlListener = new Listener(controlServer, host, options.controlPort ?? 47212);

  const started: Listener[] = [];
  try {
    for (const listener of [publicListener, updatesListener, controlListener]) {
      if (!listener) continue;
      await listener.start();
      started.push(listener);
    }
  } catch (error) {
    await Promise.all(started.map((l) => l.stop()));
    throw error;
  }
  webBase = `http://${host}:${publicListener.port}`;
  controlBase = `http://${host}:${controlListener.port}`;

  const a = addresses();
  return {
    webBase,
    apiBase: a.apiBase,
    tokenEndpoint: a.tokenEndpoint,
    updatesBase: a.updatesBase,
    manifestUrl: a.manifestUrl,
    controlBase,
    caFile,
    state,
    faults,
    async close() {
      await Promise.all(started.map((l) => l.stop()));
      state.removeAllListeners();
    },
  };
}
