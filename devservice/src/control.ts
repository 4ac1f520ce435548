// The control interface for tests, on its own port: seed records, read what was received, inject
// faults, expire tokens, switch the public port off and on, publish updates, reset.

import type { IncomingMessage, ServerResponse } from "node:http";
import { HttpError, apiError, isPlainObject, readBody, sendBytes, sendJson } from "./http-util.ts";
import type { Faults } from "./faults.ts";
import type { Listener } from "./listener.ts";
import type { Contract, SeedData } from "./seed.ts";
import type { ServiceState, Settings } from "./state.ts";

const JSON_LIMIT = 8 * 1024 * 1024;
const PACKAGE_LIMIT = 512 * 1024 * 1024;
const WAIT_DEFAULT_MS = 10_000;
const WAIT_MAX_MS = 120_000;

export interface UpdateStore {
  manifest: unknown;
  packages: Map<string, Buffer>;
}

export interface ControlContext {
  state: ServiceState;
  faults: Faults;
  publicListener: Listener;
  updatesListener: Listener | null;
  updates: UpdateStore;
  addresses: () => Record<string, string | null>;
}

async function readControlJson(req: IncomingMessage): Promise<unknown> {
  const text = (await readBody(req, JSON_LIMIT)).toString("utf8");
  if (text.trim() === "") return {};
  try {
    return JSON.parse(text);
  } catch {
    throw apiError(400, "body is not valid JSON");
  }
}

async function readObject(req: IncomingMessage): Promise<Record<string, unknown>> {
  const body = await readControlJson(req);
  if (!isPlainObject(body)) throw apiError(400, "body must be a JSON object");
  return body;
}

function checkContracts(value: unknown): Contract[] {
  if (!Array.isArray(value) || !value.every((c) => isPlainObject(c) && Number.isInteger(c.id))) {
    throw apiError(400, "contracts must be a list of objects with an integer id");
  }
  return value as Contract[];
}

function applySeed(state: ServiceState, body: Record<string, unknown>): void {
  const seed: SeedData = state.seed;
  for (const key of Object.keys(body)) {
    const value = body[key];
    switch (key) {
      case "contracts":
        seed.contracts = checkContracts(value);
        break;
      case "user":
      case "config":
      case "version":
        if (!isPlainObject(value)) throw apiError(400, `${key} must be an object`);
        (seed as unknown as Record<string, unknown>)[key] = value;
        break;
      case "locked_dates":
        if (!Array.isArray(value) || !value.every((d) => typeof d === "string" && /^\d{4}-\d{2}-\d{2}$/.test(d))) {
          throw apiError(400, "locked_dates must be a list of YYYY-MM-DD texts");
        }
        seed.locked_dates = value as string[];
        break;
      default:
        throw apiError(400, `unknown seed key ${key}`);
    }
  }
  state.changed();
}

function applySettings(state: ServiceState, body: Record<string, unknown>): void {
  for (const [key, value] of Object.entries(body)) {
    if (!(key in state.settings)) throw apiError(400, `unknown setting ${key}`);
    if (typeof value !== "number" || !Number.isFinite(value) || value < 0) throw apiError(400, `${key} must be a number >= 0`);
    state.settings[key as keyof Settings] = value;
  }
}

function received(state: ServiceState) {
  return {
    counts: state.counts(),
    session_starts: [...state.sessions.values()],
    session_stops: state.sessionStops,
    segments: [...state.segments.values()],
    screenshots: [...state.screenshots.values()],
    token_grants: state.tokenGrants,
    logouts: state.logouts,
  };
}

// Answers once every named count has reached its value, or with 408 when the time runs out.
function waitFor(state: ServiceState, url: URL, res: ServerResponse): void {
  const targets: [string, number][] = [];
  let timeout = WAIT_DEFAULT_MS;
  const known = state.counts();
  for (const [key, value] of url.searchParams) {
    const number = Number(value);
    if (!Number.isInteger(number) || number < 0) throw apiError(400, `${key} must be a whole number`);
    if (key === "timeout_ms") timeout = Math.min(number, WAIT_MAX_MS);
    else if (key in known) targets.push([key, number]);
    else throw apiError(400, `unknown count ${key}; known: ${Object.keys(known).join(", ")}`);
  }
  const reached = () => {
    const counts = state.counts();
    return targets.every(([key, value]) => (counts[key] ?? 0) >= value) ? counts : null;
  };
  const finish = (status: number, body: unknown) => {
    clearTimeout(timer);
    state.off("change", check);
    res.off("close", abandon);
    sendJson(res, status, body);
  };
  const check = () => {
    const counts = reached();
    if (counts) finish(200, { counts });
  };
  const abandon = () => finish(499, {});
  const timer = setTimeout(() => finish(408, { message: "timed out waiting", counts: state.counts() }), timeout);
  state.on("change", check);
  res.once("close", abandon);
  check();
}

export function createControlHandler(ctx: ControlContext, resetAll: () => Promise<void>) {
  const { state, faults, updates } = ctx;

  const route = async (req: IncomingMessage, res: ServerResponse, url: URL): Promise<void> => {
    const method = req.method ?? "GET";
    const path = url.pathname;
    const key = `${method} ${path}`;
    let match: RegExpExecArray | null;

    switch (key) {
      case "GET /health":
        return sendJson(res, 200, { ok: true });
      case "GET /state":
        return sendJson(res, 200, {
          addresses: ctx.addresses(),
          public_online: ctx.publicListener.online,
          updates_online: ctx.updatesListener?.online ?? false,
          settings: state.settings,
          counts: state.counts(),
          faults: faults.list(),
          manifest_set: updates.manifest !== null,
          packages: [...updates.packages.keys()],
        });
      case "POST /reset":
        await resetAll();
        return sendJson(res, 200, { ok: true });
      case "GET /seed":
        return sendJson(res, 200, state.seed);
      case "POST /seed":
        applySeed(state, await readObject(req));
        return sendJson(res, 200, state.seed);
      case "GET /settings":
        return sendJson(res, 200, state.settings);
      case "POST /settings":
        applySettings(state, await readObject(req));
        return sendJson(res, 200, state.settings);
      case "GET /received":
        return sendJson(res, 200, received(state));
      case "GET /received/requests":
        return sendJson(res, 200, { requests: state.requests });
      case "GET /wait":
        return waitFor(state, url, res);
      case "GET /faults":
        return sendJson(res, 200, { rules: faults.list() });
      case "POST /faults": {
        const body = await readControlJson(req);
        const added = (Array.isArray(body) ? body : [body]).map((spec) => faults.add(spec));
        return sendJson(res, 200, { rules: added });
      }
      case "DELETE /faults":
        faults.clear();
        return sendJson(res, 200, { rules: [] });
      case "POST /tokens/expire": {
        const kind = (await readObject(req)).kind ?? "access";
        if (kind !== "access" && kind !== "refresh" && kind !== "all") throw apiError(400, 'kind must be "access", "refresh" or "all"');
        return sendJson(res, 200, { expired: state.expireTokens(kind) });
      }
      case "POST /offline": {
        const body = await readObject(req);
        await ctx.publicListener.goOffline();
        if (body.updates === true) await ctx.updatesListener?.goOffline();
        return sendJson(res, 200, { public_online: false, updates_online: ctx.updatesListener?.online ?? false });
      }
      case "POST /online":
        await ctx.publicListener.goOnline();
        await ctx.updatesListener?.goOnline();
        return sendJson(res, 200, { public_online: true, updates_online: ctx.updatesListener?.online ?? false });
      case "GET /updates/manifest":
        return sendJson(res, 200, { manifest: updates.manifest });
      case "PUT /updates/manifest":
        updates.manifest = await readControlJson(req);
        return sendJson(res, 200, { manifest: updates.manifest });
      case "DELETE /updates/manifest":
        updates.manifest = null;
        return sendJson(res, 200, { manifest: null });
      case "DELETE /updates/packages":
        updates.packages.clear();
        return sendJson(res, 200, { packages: [] });
    }

    if ((match = /^\/contracts\/(\d+)$/.exec(path)) && method === "PATCH") {
      const contract = state.contract(Number(match[1]));
      if (!contract) throw apiError(404, `contract ${match[1]} not found`);
      const patch = await readObject(req);
      if ("id" in patch) throw apiError(400, "the id of a contract cannot change");
      Object.assign(contract, patch);
      state.changed();
      return sendJson(res, 200, contract);
    }
    if ((match = /^\/screenshots\/([^/]+)\/png$/.exec(path)) && method === "GET") {
      const shot = state.screenshots.get(decodeURIComponent(match[1]!));
      const bytes = shot && state.screenshotBytes.get(shot.id);
      if (!bytes) throw apiError(404, "no such screenshot");
      return sendBytes(res, "image/png", bytes);
    }
    if ((match = /^\/updates\/packages\/([A-Za-z0-9._-]+)$/.exec(path)) && method === "PUT") {
      if (match[1] === "latest.json") throw apiError(400, "latest.json is the manifest; use PUT /updates/manifest");
      updates.packages.set(match[1]!, await readBody(req, PACKAGE_LIMIT));
      return sendJson(res, 200, { packages: [...updates.packages.keys()] });
    }
    throw apiError(404, `no control endpoint ${method} ${path}`);
  };

  return async (req: IncomingMessage, res: ServerResponse): Promise<void> => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    try {
      await route(req, res, url);
    } catch (error) {
      if (error instanceof HttpError) return sendJson(res, error.status, error.body);
      sendJson(res, 500, { message: `internal error: ${(error as Error).message}` });
    }
  };
}
