import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { base64Url, createPkcePair } from './pkce';

describe('PKCE values', () => {
  it.each([
    [[], ''],
    [[0xfb], '-w'],
    [[0xff, 0xff], '__8'],
    [[0x66, 0x6f, 0x6f], 'Zm9v'],
  ])('base64Url(%j) is %j', (bytes, expected) => {
    expect(base64Url(new Uint8Array(bytes))).toBe(expected);
  });

  it('makes fresh 32-, 86- and 43-character values with the S256 challenge of the verifier', async () => {
    const first = await createPkcePair();
    const second = await createPkcePair();
    const alphabet = /^[A-Za-z0-9_-]+$/;
    for (const pair of [first, second]) {
      expect([pair.state.length, pair.codeVerifier.length, pair.codeChallenge.length]).toEqual([32, 86, 43]);
      expect(`${pair.state}${pair.codeVerifier}${pair.codeChallenge}`).toMatch(alphabet);
      expect(pair.codeChallenge).toBe(createHash('sha256').update(pair.codeVerifier).digest('base64url'));
    }
    expect(second.state).not.toBe(first.state);
    expect(second.codeVerifier).not.toBe(first.codeVerifier);
  });
});
