// The request path shared by the public and the update server: request log, CORS, injected faults,
// then the server's own routes, with failures turned into JSON answers.

import type { IncomingMessage, ServerResponse } from "node:http";
import type { Faults, ServerName } from "./faults.ts";
import { HttpError, sendJson } from "./http-util.ts";
import type { ServiceState } from "./state.ts";

export type Route = (req: IncomingMessage, res: ServerResponse, url: URL) => Promise<void> | void;

export interface PipelineOptions {
  server: ServerName;
  state: ServiceState;
  faults: Faults;
  corsOrigins: string[];
  log: ((line: string) => void) | null;
}

const ALLOWED_METHODS = "GET, POST, OPTIONS";
const ALLOWED_HEADERS = "Authorization, Content-Type, Accept";

// Resolves after `ms`, or early with false when the client has gone away meanwhile.
function waitWhileOpen(res: ServerResponse, ms: number): Promise<boolean> {
  return new Promise((resolve) => {
    const onClose = () => {
      clearTimeout(timer);
      resolve(false);
    };
    const timer = setTimeout(() => {
      res.off("close", onClose);
      resolve(!res.destroyed);
    }, ms);
    res.once("close", onClose);
  });
}

export function createPipeline(options: PipelineOptions, route: Route) {
  const { state, faults, corsOrigins, log } = options;
  return async (req: IncomingMessage, res: ServerResponse): Promise<void> => {
    const method = req.method ?? "GET";
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const entry = state.logRequest({ server: options.server, method, path: url.pathname + url.search, status: null, fault: null });
    res.once("close", () => {
      entry.status = res.writableFinished ? res.statusCode : null;
      log?.(`${options.server} ${method} ${entry.path} -> ${entry.status ?? "closed"}${entry.fault ? ` (${entry.fault})` : ""}`);
      state.changed();
    });

    const origin = req.headers.origin;
    const corsAllowed = origin !== undefined && corsOrigins.includes(origin);
    if (corsAllowed) {
      res.setHeader("Access-Control-Allow-Origin", origin);
      res.setHeader("Vary", "Origin");
    }
    if (method === "OPTIONS" && req.headers["access-control-request-method"] !== undefined) {
      if (!corsAllowed) return sendJson(res, 403, { message: `origin ${origin ?? "(none)"} is not allowed` });
      const headers: Record<string, string> = {
        "Access-Control-Allow-Methods": ALLOWED_METHODS,
        "Access-Control-Allow-Headers": ALLOWED_HEADERS,
        "Access-Control-Max-Age": "600",
        "Content-Length": "0",
      };
      // Newer engines ask before a page reaches a loopback address.
      if (req.headers["access-control-request-private-network"] === "true") headers["Access-Control-Allow-Private-Network"] = "true";
      res.writeHead(204, headers);
      return void res.end();
    }

    const fault = faults.take(options.server, method, url.pathname);
    if (fault) {
      entry.fault = fault.drop ? "drop" : fault.status !== null ? "status" : "delay";
      if (fault.delay_ms > 0 && !(await waitWhileOpen(res, fault.delay_ms))) return;
      if (fault.drop) return void req.socket.destroy();
      if (fault.status !== null) {
        req.resume();
        const headers: Record<string, string> = fault.retry_after !== null ? { "Retry-After": String(fault.retry_after) } : {};
        return sendJson(res, fault.status, fault.body, headers);
      }
    }

    try {
      await route(req, res, url);
    } catch (error) {
      if (error instanceof HttpError) return sendJson(res, error.status, error.body, error.headers);
      log?.(`${options.server} ${method} ${url.pathname} failed: ${(error as Error).stack ?? String(error)}`);
      sendJson(res, 500, { message: `internal error: ${(error as Error).message}` });
    }
  };
}
