// The authorization-code sign-in with PKCE: the authorize page with its allow and deny buttons, and the
// token endpoint with the authorization_code and refresh_token grants.

import type { IncomingMessage, ServerResponse } from "node:http";
import { createHash, timingSafeEqual } from "node:crypto";
import { HttpError, escapeHtml, isPlainObject, readBody, readJson, sendHtml, sendJson } from "./http-util.ts";
import { randomToken, type ServiceState, type TokenPair } from "./state.ts";

export const KNOWN_SCOPES = ["tracker:read", "tracker:write"];
const PKCE_VALUE = /^[A-Za-z0-9\-._~]{43,128}$/;
const TOKEN_BODY_LIMIT = 64 * 1024;

export interface OAuthOptions {
  clientIds: string[];
}

function oauthError(error: string, description: string): HttpError {
  return new HttpError(400, { error, error_description: description }, { "Cache-Control": "no-store" });
}

// Loopback redirects only (RFC 8252): plain http to an IP literal of the loopback interface.
export function isLoopbackRedirect(value: string): boolean {
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  if (url.protocol !== "http:" || url.username || url.password || url.hash) return false;
  return url.hostname === "127.0.0.1" || url.hostname === "[::1]";
}

function redirectTo(res: ServerResponse, target: string, params: Record<string, string | null>): void {
  const url = new URL(target);
  for (const [key, value] of Object.entries(params)) {
    if (value !== null) url.searchParams.append(key, value);
  }
  res.writeHead(302, { Location: url.toString(), "Cache-Control": "no-store" });
  res.end();
}

function pageShell(title: string, body: string): string {
  return `<!doctype html>
<html lang="ar" dir="rtl">
<head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<style>body{font-family:sans-serif;background:#f3f4f8;margin:0;padding:48px}main{max-width:520px;margin:auto;background:#fff;border-radius:16px;padding:32px;box-shadow:0 4px 18px rgba(0,0,0,.08)}button{font-size:16px;padding:10px 28px;border-radius:10px;border:0;margin-inline-end:12px;cursor:pointer}#allow{background:#20427d;color:#fff}#deny{background:#e5e7eb}</style>
</head>
<body><main>${body}</main></body>
</html>
`;
}

function errorPage(res: ServerResponse, message: string): void {
  sendHtml(res, 400, pageShell("تعذر تسجيل الدخول", `<h1>تعذر تسجيل الدخول</h1><p id="error">${escapeHtml(message)}</p>`));
}

export function handleAuthorizePage(state: ServiceState, options: OAuthOptions, url: URL, res: ServerResponse): void {
  const q = url.searchParams;
  const clientId = q.get("client_id") ?? "";
  const redirectUri = q.get("redirect_uri") ?? "";
  // Without a known client and a loopback redirect there is nowhere safe to send an error to.
  if (!options.clientIds.includes(clientId)) return errorPage(res, `unknown client_id "${clientId}"`);
  if (!isLoopbackRedirect(redirectUri)) return errorPage(res, `redirect_uri must be a loopback http address, got "${redirectUri}"`);

  const stateParam = q.get("state");
  const fail = (error: string, description: string) =>
    redirectTo(res, redirectUri, { error, error_description: description, state: stateParam });
  if (q.get("response_type") !== "code") return fail("unsupported_response_type", "response_type must be code");
  if (q.get("code_challenge_method") !== "S256") return fail("invalid_request", "code_challenge_method must be S256");
  const challenge = q.get("code_challenge") ?? "";
  if (!PKCE_VALUE.test(challenge)) return fail("invalid_request", "code_challenge is missing or malformed");
  const scopeText = (q.get("scope") ?? "").trim();
  const scopes = scopeText ? scopeText.split(/\s+/) : KNOWN_SCOPES;
  const unknown = scopes.filter((s) => !KNOWN_SCOPES.includes(s));
  if (unknown.length > 0) return fail("invalid_scope", `unknown scope ${unknown.join(" ")}`);

  const pending = {
    id: randomToken(18),
    client_id: clientId,
    redirect_uri: redirectUri,
    state: stateParam,
    code_challenge: challenge,
    scope: scopes.join(" "),
    expires_at: state.now() + state.settings.code_ttl_seconds * 1000,
  };
  state.pendingAuthorizations.set(pending.id, pending);

  const user = state.seed.user;
  sendHtml(
    res,
    200,
    pageShell(
      "السماح لـ Velkor Tracker",
      `<h1>السماح لـ Velkor Tracker بالوصول إلى حسابك؟</h1>
<p>الحساب: <strong id="user">${escapeHtml(user.name)}</strong> (${escapeHtml(user.email)})</p>
<p>الصلاحيات المطلوبة: <code id="scope">${escapeHtml(pending.scope)}</code></p>
<form id="consent" method="post" action="/oauth/authorize">
<input type="hidden" name="request_id" value="${escapeHtml(pending.id)}">
<button id="allow" type="submit" name="decision" value="allow">السماح</button>
<button id="deny" type="submit" name="decision" value="deny">رفض</button>
</form>`,
    ),
  );
}

export async function handleAuthorizeDecision(state: ServiceState, req: IncomingMessage, res: ServerResponse): Promise<void> {
  const form = new URLSearchParams((await readBody(req, TOKEN_BODY_LIMIT)).toString("utf8"));
  const pending = state.pendingAuthorizations.get(form.get("request_id") ?? "");
  if (!pending || pending.expires_at <= state.now()) {
    return errorPage(res, "this sign-in request is unknown or has expired; start again from the program");
  }
  state.pendingAuthorizations.delete(pending.id);

  const decision = form.get("decision");
  if (decision === "deny") {
    return redirectTo(res, pending.redirect_uri, {
      error: "access_denied",
      error_description: "رفض المستخدم ربط التطبيق بحسابه.",
      state: pending.state,
    });
  }
  if (decision !== "allow") return errorPage(res, "decision must be allow or deny");

  const code = `ac_${randomToken()}`;
  state.codes.set(code, {
    code,
    client_id: pending.client_id,
    redirect_uri: pending.redirect_uri,
    code_challenge: pending.code_challenge,
    scope: pending.scope,
    expires_at: state.now() + state.settings.code_ttl_seconds * 1000,
    used: false,
    access_tokens: [],
    refresh_tokens: [],
  });
  state.changed();
  redirectTo(res, pending.redirect_uri, { code, state: pending.state });
}

function requireText(body: Record<string, unknown>, key: string): string {
  const value = body[key];
  if (typeof value !== "string" || value === "") throw oauthError("invalid_request", `${key} is required`);
  return value;
}

function sameText(a: string, b: string): boolean {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
}

function exchangeCode(state: ServiceState, body: Record<string, unknown>, clientId: string): TokenPair {
  const codeText = requireText(body, "code");
  const verifier = requireText(body, "code_verifier");
  const redirectUri = requireText(body, "redirect_uri");
  const code = state.codes.get(codeText);
  if (!code || code.client_id !== clientId) throw oauthError("invalid_grant", "authorization code is unknown");
  if (code.used) {
    // A code presented twice may have leaked: what it gave out is withdrawn.
    for (const token of code.access_tokens) state.accessTokens.get(token)!.revoked = true;
    for (const token of code.refresh_tokens) state.refreshTokens.get(token)!.revoked = true;
    throw oauthError("invalid_grant", "authorization code has already been used");
  }
  code.used = true;
  if (code.expires_at <= state.now()) throw oauthError("invalid_grant", "authorization code has expired");
  if (redirectUri !== code.redirect_uri) {
    throw oauthError("invalid_grant", "redirect_uri does not match the one of the authorization request");
  }
  if (!PKCE_VALUE.test(verifier)) throw oauthError("invalid_request", "code_verifier is malformed");
  const challenge = createHash("sha256").update(verifier, "ascii").digest("base64url");
  if (!sameText(challenge, code.code_challenge)) throw oauthError("invalid_grant", "code_verifier does not match the code_challenge");

  const pair = state.issueTokens(clientId, code.scope);
  code.access_tokens.push(pair.access_token);
  code.refresh_tokens.push(pair.refresh_token);
  return pair;
}

function refresh(state: ServiceState, body: Record<string, unknown>, clientId: string): TokenPair {
  const token = requireText(body, "refresh_token");
  const record = state.refreshTokens.get(token);
  const now = state.now();
  if (!record || record.client_id !== clientId || record.revoked) throw oauthError("invalid_grant", "refresh token is unknown or revoked");
  if (record.successor) {
    const withinGrace = now - record.successor.rotated_at <= state.settings.refresh_reuse_grace_seconds * 1000;
    const successorAlive = state.refreshTokens.get(record.successor.pair.refresh_token)?.revoked === false;
    if (withinGrace && successorAlive) return record.successor.pair;
    throw oauthError("invalid_grant", "refresh token has already been used");
  }
  if (record.expires_at <= now) throw oauthError("invalid_grant", "refresh token has expired");
  const pair = state.issueTokens(clientId, record.scope);
  record.successor = { pair, rotated_at: now };
  return pair;
}

export async function handleToken(state: ServiceState, options: OAuthOptions, req: IncomingMessage, res: ServerResponse): Promise<void> {
  let grantType: string | null = null;
  let clientId: string | null = null;
  let redirectUri: string | null = null;
  try {
    const body = await readJson(req, TOKEN_BODY_LIMIT, (why) => oauthError("invalid_request", why));
    if (!isPlainObject(body)) throw oauthError("invalid_request", "body must be a JSON object");
    grantType = typeof body.grant_type === "string" ? body.grant_type : null;
    clientId = typeof body.client_id === "string" ? body.client_id : null;
    redirectUri = typeof body.redirect_uri === "string" ? body.redirect_uri : null;
    if (grantType === null) throw oauthError("invalid_request", "grant_type is required");
    if (clientId === null || !options.clientIds.includes(clientId)) throw oauthError("invalid_client", "client_id is unknown");

    let pair: TokenPair;
    if (grantType === "authorization_code") pair = exchangeCode(state, body, clientId);
    else if (grantType === "refresh_token") pair = refresh(state, body, clientId);
    else throw oauthError("unsupported_grant_type", `grant_type ${grantType} is not supported`);

    state.recordTokenGrant({ grant_type: grantType, client_id: clientId, ok: true, error: null, error_description: null, redirect_uri: redirectUri });
    sendJson(res, 200, pair, { "Cache-Control": "no-store", Pragma: "no-cache" });
  } catch (error) {
    if (!(error instanceof HttpError)) throw error;
    state.recordTokenGrant({
      grant_type: grantType,
      client_id: clientId,
      ok: false,
      error: typeof error.body.error === "string" ? error.body.error : null,
      error_description: typeof error.body.error_description === "string" ? error.body.error_description : error.message,
      redirect_uri: redirectUri,
    });
    throw error;
  }
}
