import { CLIENT_ID, TOKEN_ENDPOINT, toSession, tokenRequest, type TokenResponse } from '../api-client';
import type { Session } from '../session-store';

/** The authorization-code grant. Gives the mapped session; storing it is the caller's. */
export async function exchangeCode(code: string, codeVerifier: string, redirectUri: string): Promise<Session> {
  const answer = await tokenRequest<TokenResponse>(TOKEN_ENDPOINT, {
    method: 'POST',
    headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
    body: JSON.stringify({
      grant_type: 'authorization_code',
      client_id: CLIENT_ID,
      code,
      code_verifier: codeVerifier,
      redirect_uri: redirectUri,
    }),
  });
  return toSession(answer);
}
