// A stand-in for the bridge global the shell injects, answering each name through a given function.
// It plays the shell's part only: every wrapper above it is the real code.
import type { ShellBridge } from '../lib/shell';

export interface ShellCall {
  name: string;
  args: Record<string, unknown>;
}

export type Answer = (args: Record<string, unknown>) => unknown;

/**
 * The session key of this test run, as the credential store would keep it between windows and starts: one
 * non-extractable AES-GCM key, the kind the shell hands a page.
 */
export const testSessionKey: Promise<CryptoKey> = crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, [
  'encrypt',
  'decrypt',
]);

export function installFakeShell(answers: Record<string, Answer> = {}, windowLabel = 'tracker') {
  const calls: ShellCall[] = [];
  const channels: ((message: unknown) => void)[] = [];
  const bridge: ShellBridge = {
    windowLabel,
    invoke: async (name, args = {}) => {
      // Arguments cross the bridge as JSON text, as they do in the program.
      const sent = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
      calls.push({ name, args: sent });
      const answer = answers[name];
      if (!answer) throw `Command ${name} not found`;
      return answer(sent);
    },
    channel: (callback) => channels.push(callback) - 1,
    sessionKey: () => testSessionKey,
  };
  window.__VELKOR_SHELL__ = Object.freeze(bridge);
  return {
    calls,
    channels,
    remove: () => {
      delete window.__VELKOR_SHELL__;
    },
  };
}
