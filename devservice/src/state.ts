// The whole in-memory state of the service: seed records, sign-in grants and tokens, and everything the
// program sent. Nothing is written to disk; reset() goes back to the seed the service was started with.

import { EventEmitter } from "node:events";
import { randomBytes } from "node:crypto";
import type { Contract, SeedData, User } from "./seed.ts";

export interface Settings {
  access_token_ttl_seconds: number;
  refresh_token_ttl_seconds: number;
  code_ttl_seconds: number;
  // A rotated refresh token presented again within this time gets the same successor pair: two windows
  // of the program may refresh with the same token at once.
  refresh_reuse_grace_seconds: number;
}

export const DEFAULT_SETTINGS: Settings = {
  access_token_ttl_seconds: 3600,
  refresh_token_ttl_seconds: 30 * 86_400,
  code_ttl_seconds: 600,
  refresh_reuse_grace_seconds: 30,
};

export interface TokenPair {
  access_token: string;
  token_type: "Bearer";
  expires_in: number;
  refresh_token: string;
  scope: string;
  user: User;
}

export interface AccessToken {
  token: string;
  client_id: string;
  scope: string;
  expires_at: number;
  revoked: boolean;
}

export interface RefreshToken {
  token: string;
  client_id: string;
  scope: string;
  expires_at: number;
  revoked: boolean;
  successor?: { pair: TokenPair; rotated_at: number };
}

export interface PendingAuthorization {
  id: string;
  client_id: string;
  redirect_uri: string;
  state: string | null;
  code_challenge: string;
  scope: string;
  expires_at: number;
}

export interface AuthorizationCode {
  code: string;
  client_id: string;
  redirect_uri: string;
  code_challenge: string;
  scope: string;
  expires_at: number;
  used: boolean;
  // Tokens issued from this code, revoked when the code is presented a second time.
  access_tokens: string[];
  refresh_tokens: string[];
}

export interface WorkSession {
  session_id: string;
  contract_id: number;
  device_id: string;
  started_at: string;
  task_name: string | null;
  server_time: string;
  stopped_at: string | null;
  received_at: string;
}

export interface Activity {
  keyboard_count: number;
  mouse_count: number;
  active_percent: number;
  idle_seconds: number;
}

export interface StoredSegment {
  id: number;
  local_uuid: string;
  session_id: string;
  contract_id: number;
  started_at: string;
  ended_at: string;
  duration_seconds: number;
  memo: string | null;
  activity: Activity;
  is_manual: boolean;
  is_low_activity: boolean;
  received_count: number;
  first_received_at: string;
  last_received_at: string;
}

export interface ScreenshotMetadata {
  local_uuid: string;
  contract_id: number;
  segment_local_uuid: string;
  captured_at: string;
  monitor_index: number;
  width: number;
  height: number;
  sha256: string;
}

export interface StoredScreenshot extends ScreenshotMetadata {
  id: number;
  file_name: string;
  content_type: string;
  byte_length: number;
  received_count: number;
  first_received_at: string;
  last_received_at: string;
}

export interface TokenGrantRecord {
  at: string;
  grant_type: string | null;
  client_id: string | null;
  ok: boolean;
  error: string | null;
  error_description: string | null;
  redirect_uri: string | null;
}

export interface LogoutRecord {
  at: string;
  refresh_token: string | null;
  client_id: string | null;
  refresh_token_revoked: boolean;
}

export interface RequestRecord {
  at: string;
  server: "public" | "updates";
  method: string;
  path: string;
  status: number | null;
  fault: "status" | "delay" | "drop" | null;
}

const REQUEST_LOG_LIMIT = 2000;

export function randomToken(bytes = 32): string {
  return randomBytes(bytes).toString("base64url");
}

export class ServiceState extends EventEmitter {
  settings: Settings;
  seed!: SeedData;

  pendingAuthorizations = new Map<string, PendingAuthorization>();
  codes = new Map<string, AuthorizationCode>();
  accessTokens = new Map<string, AccessToken>();
  refreshTokens = new Map<string, RefreshToken>();

  sessions = new Map<string, WorkSession>();
  sessionStops: { session_id: string; stopped_at: string; received_at: string }[] = [];
  segments = new Map<string, StoredSegment>();
  screenshots = new Map<string, StoredScreenshot>();
  screenshotBytes = new Map<number, Buffer>();
  tokenGrants: TokenGrantRecord[] = [];
  logouts: LogoutRecord[] = [];
  requests: RequestRecord[] = [];

  // Ids keep counting across resets, so an id from before a reset never names a new record.
  private nextSegmentId = 1;
  private nextScreenshotId = 1;
  private nextSessionNumber = 1;

  constructor(
    private readonly initialSeed: SeedData,
    private readonly initialSettings: Settings,
    readonly now: () => number,
  ) {
    super();
    this.settings = { ...initialSettings };
    this.reset();
  }

  reset(): void {
    this.seed = structuredClone(this.initialSeed);
    this.settings = { ...this.initialSettings };
    this.pendingAuthorizations.clear();
    this.codes.clear();
    this.accessTokens.clear();
    this.refreshTokens.clear();
    this.sessions.clear();
    this.sessionStops = [];
    this.segments.clear();
    this.screenshots.clear();
    this.screenshotBytes.clear();
    this.tokenGrants = [];
    this.logouts = [];
    this.requests = [];
    this.changed();
  }

  nowIso(): string {
    return new Date(this.now()).toISOString();
  }

  changed(): void {
    this.emit("change");
  }

  contract(id: number): Contract | undefined {
    return this.seed.contracts.find((c) => c.id === id);
  }

  newSessionId(): string {
    return `ses_${this.nextSessionNumber++}_${randomToken(6)}`;
  }

  takeSegmentId(): number {
    return this.nextSegmentId++;
  }

  takeScreenshotId(): number {
    return this.nextScreenshotId++;
  }

  // Issues a new access and refresh token pair for the seeded user.
  issueTokens(clientId: string, scope: string): TokenPair {
    const now = this.now();
    const access: AccessToken = {
      token: `at_${randomToken()}`,
      client_id: clientId,
      scope,
      expires_at: now + this.settings.access_token_ttl_seconds * 1000,
      revoked: false,
    };
    const refresh: RefreshToken = {
      token: `rt_${randomToken()}`,
      client_id: clientId,
      scope,
      expires_at: now + this.settings.refresh_token_ttl_seconds * 1000,
      revoked: false,
    };
    this.accessTokens.set(access.token, access);
    this.refreshTokens.set(refresh.token, refresh);
    return {
      access_token: access.token,
      token_type: "Bearer",
      expires_in: this.settings.access_token_ttl_seconds,
      refresh_token: refresh.token,
      scope,
      user: structuredClone(this.seed.user),
    };
  }

  validAccessToken(token: string): AccessToken | undefined {
    const record = this.accessTokens.get(token);
    if (!record || record.revoked || record.expires_at <= this.now()) return undefined;
    return record;
  }

  expireTokens(kind: "access" | "refresh" | "all"): number {
    const past = this.now() - 1;
    let count = 0;
    if (kind !== "refresh") {
      for (const token of this.accessTokens.values()) {
        if (token.expires_at > past) count++;
        token.expires_at = Math.min(token.expires_at, past);
      }
    }
    if (kind !== "access") {
      for (const token of this.refreshTokens.values()) {
        if (token.expires_at > past) count++;
        token.expires_at = Math.min(token.expires_at, past);
      }
    }
    this.changed();
    return count;
  }

  logRequest(record: Omit<RequestRecord, "at">): RequestRecord {
    const entry: RequestRecord = { at: this.nowIso(), ...record };
    this.requests.push(entry);
    if (this.requests.length > REQUEST_LOG_LIMIT) this.requests.splice(0, this.requests.length - REQUEST_LOG_LIMIT);
    return entry;
  }

  recordTokenGrant(record: Omit<TokenGrantRecord, "at">): void {
    this.tokenGrants.push({ at: this.nowIso(), ...record });
    this.changed();
  }

  // The counts that the control interface's wait endpoint compares against.
  counts(): Record<string, number> {
    return {
      session_starts: this.sessions.size,
      session_stops: this.sessionStops.length,
      segments: this.segments.size,
      screenshots: this.screenshots.size,
      segment_uploads: sum([...this.segments.values()].map((s) => s.received_count)),
      screenshot_uploads: sum([...this.screenshots.values()].map((s) => s.received_count)),
      token_grants: this.tokenGrants.length,
      token_grants_ok: this.tokenGrants.filter((g) => g.ok).length,
      logouts: this.logouts.length,
      requests: this.requests.length,
    };
  }
}

function sum(values: number[]): number {
  return values.reduce((a, b) => a + b, 0);
}
