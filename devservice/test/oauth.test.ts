import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import type { DevService } from "../src/service.ts";
import { CLIENT_ID, api, authorizeUrl, control, decide, pkcePair, postJson, signIn, standardParams, startTestService } from "./helpers.ts";

let service: DevService;
before(async () => {
  service = await startTestService();
});
after(() => service.close());

async function freshCode(redirectUri = "http://127.0.0.1:53123/callback") {
  const pkce = pkcePair();
  const back = await decide(service, standardParams(pkce.challenge, redirectUri), "allow");
  return { ...pkce, redirectUri, code: back.searchParams.get("code")! };
}

function exchange(body: Record<string, unknown>) {
  return postJson(service.tokenEndpoint, { grant_type: "authorization_code", client_id: CLIENT_ID, ...body });
}

describe("authorize page", () => {
  it("sends the browser back with the code and the unchanged state on allow, and an error on deny", async () => {
    const state = "a+b/c=d&e f";
    const allowed = await decide(service, standardParams(pkcePair().challenge, "http://127.0.0.1:40001/callback", state), "allow");
    assert.equal(allowed.origin + allowed.pathname, "http://127.0.0.1:40001/callback");
    assert.match(allowed.searchParams.get("code")!, /^ac_/);
    assert.equal(allowed.searchParams.get("state"), state);

    const denied = await decide(service, standardParams(pkcePair().challenge, "http://127.0.0.1:40001/callback", state), "deny");
    assert.equal(denied.searchParams.get("error"), "access_denied");
    assert.ok(denied.searchParams.get("error_description"));
    assert.equal(denied.searchParams.get("state"), state);
    assert.equal(denied.searchParams.get("code"), null);
  });

  it("refuses bad requests: without redirect for an untrusted client or address, with an error redirect otherwise", async () => {
    const base = standardParams(pkcePair().challenge);
    const cases: [string, Record<string, string>, string | null][] = [
      ["unknown client", { client_id: "someone-else" }, null],
      ["non-loopback redirect", { redirect_uri: "http://example.test:8000/callback" }, null],
      ["https redirect", { redirect_uri: "https://127.0.0.1:8000/callback" }, null],
      ["plain challenge method", { code_challenge_method: "plain" }, "invalid_request"],
      ["token response type", { response_type: "token" }, "unsupported_response_type"],
      ["short challenge", { code_challenge: "abc" }, "invalid_request"],
      ["unknown scope", { scope: "tracker:read admin" }, "invalid_scope"],
    ];
    for (const [name, change, error] of cases) {
      const response = await fetch(authorizeUrl(service, { ...base, ...change }), { redirect: "manual" });
      if (error === null) {
        assert.equal(response.status, 400, name);
        assert.equal(response.headers.get("location"), null, name);
      } else {
        assert.equal(response.status, 302, name);
        const back = new URL(response.headers.get("location")!);
        assert.equal(back.searchParams.get("error"), error, name);
        assert.equal(back.searchParams.get("state"), base.state, name);
      }
    }
  });
});

describe("token endpoint", () => {
  it("exchanges a code once, only with the right verifier and redirect address", async () => {
    const good = await freshCode();
    const answer = await exchange({ code: good.code, code_verifier: good.verifier, redirect_uri: good.redirectUri });
    assert.equal(answer.status, 200);
    assert.equal(answer.headers.get("cache-control"), "no-store");
    const tokens = (await answer.json()) as Record<string, any>;
    assert.equal(typeof tokens.access_token, "string");
    assert.equal(typeof tokens.refresh_token, "string");
    assert.equal(tokens.expires_in, 3600);
    assert.equal(tokens.user.name, "سارة المطيري");
    assert.equal((await api(service, tokens.access_token, "/config")).status, 200);

    const bad = await freshCode();
    const mismatch = await freshCode("http://127.0.0.1:41000/callback");
    const noVerifier = await freshCode();
    const cases: [string, Record<string, unknown>, string][] = [
      ["wrong verifier", { code: bad.code, code_verifier: pkcePair().verifier, redirect_uri: bad.redirectUri }, "invalid_grant"],
      ["redirect mismatch", { code: mismatch.code, code_verifier: mismatch.verifier, redirect_uri: "http://127.0.0.1:41001/callback" }, "invalid_grant"],
      ["missing verifier", { code: noVerifier.code, redirect_uri: noVerifier.redirectUri }, "invalid_request"],
      ["unknown code", { code: "ac_nothing", code_verifier: bad.verifier, redirect_uri: bad.redirectUri }, "invalid_grant"],
    ];
    for (const [name, body, error] of cases) {
      const response = await exchange(body);
      assert.equal(response.status, 400, name);
      const json = (await response.json()) as Record<string, unknown>;
      assert.equal(json.error, error, name);
      assert.equal(typeof json.error_description, "string", name);
    }

    // The second use of a code fails and withdraws what the first one gave out.
    const reuse = await exchange({ code: good.code, code_verifier: good.verifier, redirect_uri: good.redirectUri });
    assert.equal(reuse.status, 400);
    assert.equal(((await reuse.json()) as Record<string, unknown>).error, "invalid_grant");
    assert.equal((await api(service, tokens.access_token, "/config")).status, 401);
  });

  it("answers malformed grant requests with 400 and {error, error_description}", async () => {
    const cases: [string, RequestInit, string][] = [
      ["form body", { headers: { "Content-Type": "application/x-www-form-urlencoded" }, body: "grant_type=refresh_token" }, "invalid_request"],
      ["bad JSON", { headers: { "Content-Type": "application/json" }, body: "{" }, "invalid_request"],
      ["no grant type", { headers: { "Content-Type": "application/json" }, body: JSON.stringify({ client_id: CLIENT_ID }) }, "invalid_request"],
      ["password grant", { headers: { "Content-Type": "application/json" }, body: JSON.stringify({ grant_type: "password", client_id: CLIENT_ID }) }, "unsupported_grant_type"],
      ["unknown client", { headers: { "Content-Type": "application/json" }, body: JSON.stringify({ grant_type: "refresh_token", client_id: "x" }) }, "invalid_client"],
    ];
    for (const [name, init, error] of cases) {
      const response = await fetch(service.tokenEndpoint, { method: "POST", ...init });
      assert.equal(response.status, 400, name);
      assert.deepEqual(Object.keys((await response.json()) as object).sort(), ["error", "error_description"], name);
    }
    const grants = (await control(service, "GET", "/received")).token_grants as { ok: boolean; error: string }[];
    assert.ok(grants.some((g) => !g.ok && g.error === "unsupported_grant_type"));
  });

  it("rotates refresh tokens; a rotated token works again only within the reuse grace", async () => {
    const refresh = (token: string) => postJson(service.tokenEndpoint, { grant_type: "refresh_token", client_id: CLIENT_ID, refresh_token: token });

    await control(service, "POST", "/settings", { refresh_reuse_grace_seconds: 0 });
    const first = await signIn(service);
    const second = (await (await refresh(first.refresh_token)).json()) as Record<string, any>;
    assert.notEqual(second.refresh_token, first.refresh_token);
    assert.notEqual(second.access_token, first.access_token);
    assert.equal(second.user.name, first.user.name);
    assert.equal((await api(service, second.access_token, "/contracts")).status, 200);

    const replay = await refresh(first.refresh_token);
    assert.equal(replay.status, 400);
    assert.equal(((await replay.json()) as Record<string, unknown>).error, "invalid_grant");
    assert.equal((await refresh(second.refresh_token)).status, 200);

    // Two windows refreshing with the same token at once both get the one successor pair.
    await control(service, "POST", "/settings", { refresh_reuse_grace_seconds: 30 });
    const shared = await signIn(service);
    const [a, b] = await Promise.all([refresh(shared.refresh_token), refresh(shared.refresh_token)]);
    assert.deepEqual(await a.json(), await b.json());
  });
});
