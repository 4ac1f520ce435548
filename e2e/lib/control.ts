// The stand-in service for one test file: started in this process on the port the program's build
// points at, and driven through its control interface (seed, faults, offline, what it received).

import { startDevService, type DevService } from "../../devservice/src/service.ts";
import type { FaultRule } from "../../devservice/src/faults.ts";
import type { SeedData } from "../../devservice/src/seed.ts";
import type {
  LogoutRecord,
  RequestRecord,
  Settings,
  StoredScreenshot,
  StoredSegment,
  TokenGrantRecord,
  WorkSession,
} from "../../devservice/src/state.ts";

// The web base compiled into the program (the CMake setting VELKOR_WEB_BASE). A build made for another
// address is tested by setting VELKOR_E2E_WEB_BASE to the same address.
export const WEB_BASE = process.env.VELKOR_E2E_WEB_BASE ?? "http://127.0.0.1:47210";
// The update manifest's port compiled into the program (VELKOR_UPDATE_ENDPOINT).
export const UPDATES_PORT = Number(process.env.VELKOR_E2E_UPDATES_PORT ?? 47211);

export type Counts = Record<
  | "session_starts"
  | "session_stops"
  | "segments"
  | "screenshots"
  | "segment_uploads"
  | "screenshot_uploads"
  | "token_grants"
  | "token_grants_ok"
  | "logouts"
  | "requests",
  number
>;

export interface Received {
  counts: Counts;
  session_starts: WorkSession[];
  session_stops: { session_id: string; stopped_at: string; received_at: string }[];
  segments: StoredSegment[];
  screenshots: StoredScreenshot[];
  token_grants: TokenGrantRecord[];
  logouts: LogoutRecord[];
}

export interface FaultSpec {
  count?: number;
  status?: number;
  body?: unknown;
  delay_ms?: number;
  drop?: boolean;
  method?: string;
  path?: string;
  server?: "public" | "updates";
}

export interface ServiceOptions {
  // The HTTPS update server, for the updater's scenarios; off otherwise (it needs certificates).
  updates?: boolean;
}

export class Service {
  private constructor(
    private readonly service: DevService,
    // The service's request log lines, for a failed scenario's artifacts.
    readonly log: string[],
  ) {}

  static async start(options: ServiceOptions = {}): Promise<Service> {
    const base = new URL(WEB_BASE);
    if (base.protocol !== "http:" || base.pathname !== "/") {
      throw new Error(`VELKOR_E2E_WEB_BASE must be http://host:port, got ${WEB_BASE}`);
    }
    const log: string[] = [];
    let service: DevService;
    try {
      service = await startDevService({
        host: base.hostname,
        publicPort: Number(base.port || 80),
        updatesPort: options.updates ? UPDATES_PORT : null,
        controlPort: 0,
        log: (line) => {
          log.push(`${new Date().toISOString()} ${line}`);
          if (log.length > 5000) log.splice(0, log.length - 5000);
        },
      });
    } catch (error) {
      const code = (error as NodeJS.ErrnoException).code;
      if (code === "EADDRINUSE") {
        throw new Error(
          `${WEB_BASE} is in use: the program's build points its web base there, so the tests need that port ` +
            "(stop the stand-in service that runs there, e.g. the development one)",
        );
      }
      throw error;
    }
    return new Service(service, log);
  }

  get webBase(): string {
    return this.service.webBase;
  }

  // The update manifest's address on the HTTPS update server (null without it); packages sit beside it.
  get manifestUrl(): string | null {
    return this.service.manifestUrl;
  }

  get caFile(): string | null {
    return this.service.caFile;
  }

  async close(): Promise<void> {
    await this.service.close();
  }

  // Every access and refresh token the service has issued since the file's last reset, rotated ones too.
  issuedTokens(): { accessTokens: string[]; refreshTokens: string[] } {
    return { accessTokens: [...this.service.state.accessTokens.keys()], refreshTokens: [...this.service.state.refreshTokens.keys()] };
  }

  private async request<T>(method: string, path: string, body?: unknown): Promise<T> {
    const init: RequestInit = { method };
    if (body !== undefined) {
      init.body = Buffer.isBuffer(body) ? new Uint8Array(body) : JSON.stringify(body);
      init.headers = { "Content-Type": Buffer.isBuffer(body) ? "application/octet-stream" : "application/json" };
    }
    const answer = await fetch(`${this.service.controlBase}${path}`, init);
    const contentType = answer.headers.get("content-type") ?? "";
    const payload = contentType.includes("json") ? await answer.json() : Buffer.from(await answer.arrayBuffer());
    if (!answer.ok) throw new Error(`control ${method} ${path} answered ${answer.status}: ${JSON.stringify(payload)}`);
    return payload as T;
  }

  // Back to the seeded state, online, with no faults: done before every test of a file.
  async reset(): Promise<void> {
    await this.request("POST", "/reset");
    this.log.length = 0;
  }

  seed(): Promise<SeedData> {
    return this.request("GET", "/seed");
  }

  setSeed(patch: Partial<SeedData>): Promise<SeedData> {
    return this.request("POST", "/seed", patch);
  }

  patchContract(id: number, patch: Record<string, unknown>): Promise<unknown> {
    return this.request("PATCH", `/contracts/${id}`, patch);
  }

  setSettings(patch: Partial<Settings>): Promise<Settings> {
    return this.request("POST", "/settings", patch);
  }

  received(): Promise<Received> {
    return this.request("GET", "/received");
  }

  async requests(): Promise<RequestRecord[]> {
    return (await this.request<{ requests: RequestRecord[] }>("GET", "/received/requests")).requests;
  }

  // Resolves once every named count has reached its value; the service itself keeps the deadline.
  async waitForCounts(targets: Partial<Counts>, timeoutMs = 30_000): Promise<Counts> {
    const query = new URLSearchParams({ timeout_ms: String(timeoutMs) });
    for (const [key, value] of Object.entries(targets)) query.set(key, String(value));
    const answer = await fetch(`${this.service.controlBase}/wait?${query}`);
    const body = (await answer.json()) as { counts: Counts };
    if (answer.status === 408) {
      throw new Error(`the service did not reach ${JSON.stringify(targets)} within ${timeoutMs} ms; counts: ${JSON.stringify(body.counts)}`);
    }
    if (!answer.ok) throw new Error(`control /wait answered ${answer.status}: ${JSON.stringify(body)}`);
    return body.counts;
  }

  // The next matching requests fail as the rules say (status, delay or a dropped connection).
  async addFaults(...rules: FaultSpec[]): Promise<FaultRule[]> {
    return (await this.request<{ rules: FaultRule[] }>("POST", "/faults", rules)).rules;
  }

  async faults(): Promise<FaultRule[]> {
    return (await this.request<{ rules: FaultRule[] }>("GET", "/faults")).rules;
  }

  async clearFaults(): Promise<void> {
    await this.request("DELETE", "/faults");
  }

  async expireTokens(kind: "access" | "refresh" | "all" = "access"): Promise<number> {
    return (await this.request<{ expired: number }>("POST", "/tokens/expire", { kind })).expired;
  }

  // Refuses connections on the public port (and on the update port too when asked).
  async goOffline(options: { updates?: boolean } = {}): Promise<void> {
    await this.request("POST", "/offline", options);
  }

  async goOnline(): Promise<void> {
    await this.request("POST", "/online");
  }

  // The PNG bytes the service stored for a screenshot, by its local identifier.
  screenshotPng(localUuid: string): Promise<Buffer> {
    return this.request("GET", `/screenshots/${encodeURIComponent(localUuid)}/png`);
  }

  async publishUpdate(manifest: unknown, packages: Record<string, Buffer> = {}): Promise<void> {
    for (const [name, bytes] of Object.entries(packages)) {
      await this.request("PUT", `/updates/packages/${encodeURIComponent(name)}`, bytes);
    }
    await this.request("PUT", "/updates/manifest", manifest);
  }
}
