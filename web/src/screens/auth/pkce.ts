// The per-attempt values of the browser sign-in (OAuth 2.0 authorization code with PKCE, method S256).
// They come from the engine's own cryptographic source and digest and are never stored.

export interface PkcePair {
  /** 24 random bytes: 32 characters. */
  state: string;
  /** 64 random bytes: 86 characters. */
  codeVerifier: string;
  /** SHA-256 of the verifier's UTF-8 bytes: 43 characters. */
  codeChallenge: string;
}

/** Base64url without padding (RFC 4648). */
export function base64Url(bytes: Uint8Array): string {
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function randomText(byteCount: number): string {
  return base64Url(crypto.getRandomValues(new Uint8Array(byteCount)));
}

export async function createPkcePair(): Promise<PkcePair> {
  const state = randomText(24);
  const codeVerifier = randomText(64);
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(codeVerifier));
  return { state, codeVerifier, codeChallenge: base64Url(new Uint8Array(digest)) };
}
