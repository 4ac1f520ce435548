// Failure injection: rules that make the next N matching requests answer with a status (with a
// Retry-After header when asked), wait first, or lose their connection.

import { apiError, isPlainObject } from "./http-util.ts";

export type ServerName = "public" | "updates";

export interface FaultRule {
  id: number;
  remaining: number;
  status: number | null;
  body: unknown;
  /** With a status: the Retry-After header's seconds, as a busy or rate-limiting service sends it. */
  retry_after: number | null;
  delay_ms: number;
  drop: boolean;
  method: string | null;
  path: string | null;
  server: ServerName;
  hits: number;
}

export class Faults {
  rules: FaultRule[] = [];
  private nextId = 1;

  // Reads a rule from its control form; throws a 400 answer when it makes no sense.
  add(spec: unknown): FaultRule {
    if (!isPlainObject(spec)) throw apiError(400, "a fault rule must be a JSON object");
    const count = spec.count ?? 1;
    const status = spec.status ?? null;
    const delay = spec.delay_ms ?? 0;
    const drop = spec.drop ?? false;
    const server = spec.server ?? "public";
    const retryAfter = spec.retry_after ?? null;
    if (typeof count !== "number" || !Number.isInteger(count) || count < 1) throw apiError(400, "count must be a positive integer");
    if (status !== null && (typeof status !== "number" || !Number.isInteger(status) || status < 200 || status > 599)) {
      throw apiError(400, "status must be an integer from 200 to 599");
    }
    if (typeof delay !== "number" || !Number.isInteger(delay) || delay < 0 || delay > 600_000) {
      throw apiError(400, "delay_ms must be an integer from 0 to 600000");
    }
    if (typeof drop !== "boolean") throw apiError(400, "drop must be a boolean");
    if (status !== null && drop) throw apiError(400, "a rule either answers with a status or drops the connection");
    if (status === null && !drop && delay === 0) throw apiError(400, "a rule needs a status, a delay_ms or drop");
    if (retryAfter !== null && (status === null || typeof retryAfter !== "number" || !Number.isInteger(retryAfter) || retryAfter < 0)) {
      throw apiError(400, "retry_after goes with a status and must be a whole number of seconds, 0 or more");
    }
    if (server !== "public" && server !== "updates") throw apiError(400, 'server must be "public" or "updates"');
    for (const key of ["method", "path"] as const) {
      if (spec[key] !== undefined && spec[key] !== null && typeof spec[key] !== "string") throw apiError(400, `${key} must be a string`);
    }
    const rule: FaultRule = {
      id: this.nextId++,
      remaining: count,
      status: status as number | null,
      body: spec.body ?? (status !== null ? { message: `injected failure ${status}` } : null),
      retry_after: retryAfter as number | null,
      delay_ms: delay,
      drop,
      method: typeof spec.method === "string" ? spec.method.toUpperCase() : null,
      path: typeof spec.path === "string" ? spec.path : null,
      server,
      hits: 0,
    };
    this.rules.push(rule);
    return rule;
  }

  // The first live rule that matches takes this request. CORS preflights never get here (the pipeline
  // answers them first), so an injected status reaches the script as that status.
  take(server: ServerName, method: string, path: string): FaultRule | null {
    const rule = this.rules.find(
      (r) =>
        r.remaining > 0 &&
        r.server === server &&
        (r.method === null || r.method === method) &&
        (r.path === null || path.startsWith(r.path)),
    );
    if (!rule) return null;
    rule.remaining--;
    rule.hits++;
    return rule;
  }

  // Spent rules stay listed, with their hits, until cleared.
  list(): FaultRule[] {
    return this.rules;
  }

  clear(): void {
    this.rules = [];
  }
}
