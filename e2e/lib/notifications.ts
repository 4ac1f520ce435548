// Desktop notifications as the private session's notification server received them: the session logs
// every Notify call (dbus-monitor) to $VELKOR_TEST_NOTIFICATIONS_LOG.

import { readFile, stat } from "node:fs/promises";
import { waitFor, type WaitOptions } from "./wait.ts";

export interface Notification {
  appName: string;
  appIcon: string;
  summary: string;
  body: string;
}

function logFile(): string {
  const file = process.env.VELKOR_TEST_NOTIFICATIONS_LOG;
  if (!file) throw new Error("VELKOR_TEST_NOTIFICATIONS_LOG is not set: run the suite inside tests/support/session.sh");
  return file;
}

// The top-level arguments of one logged call: lines indented by exactly three spaces start one; a
// string may run over several lines until its closing quote.
function topLevelArguments(lines: string[]): { type: string; value: string }[] {
  const args: { type: string; value: string }[] = [];
  for (let i = 0; i < lines.length; i++) {
    const match = /^ {3}(\w+) ?(.*)$/.exec(lines[i]!);
    if (!match) continue;
    const [, type, rest] = match as unknown as [string, string, string];
    if (type !== "string") {
      args.push({ type, value: rest });
      continue;
    }
    let text = rest;
    while (!(text.length >= 2 && text.endsWith('"')) && i + 1 < lines.length && !/^ {3}\w/.test(lines[i + 1]!)) {
      text += `\n${lines[++i]}`;
    }
    args.push({ type, value: text.replace(/^"/, "").replace(/"$/, "") });
  }
  return args;
}

export function parseNotifications(log: string): Notification[] {
  const calls = log.split(/^(?=method call )/m).filter((block) => /member=Notify\b/.test(block.split("\n")[0] ?? ""));
  return calls.map((block) => {
    const strings = topLevelArguments(block.split("\n").slice(1)).filter((arg) => arg.type === "string");
    return {
      appName: strings[0]?.value ?? "",
      appIcon: strings[1]?.value ?? "",
      summary: strings[2]?.value ?? "",
      body: strings[3]?.value ?? "",
    };
  });
}

// The log is shared by the whole session: a mark taken before an action limits a look to what came
// after it.
export class Notifications {
  private constructor(private readonly offset: number) {}

  static async mark(): Promise<Notifications> {
    const size = await stat(logFile()).then((s) => s.size, () => 0);
    return new Notifications(size);
  }

  async list(): Promise<Notification[]> {
    const bytes = await readFile(logFile()).catch(() => Buffer.alloc(0));
    return parseNotifications(bytes.subarray(this.offset).toString("utf8"));
  }

  waitFor(what: string, match: (notification: Notification) => boolean, options?: WaitOptions): Promise<Notification> {
    return waitFor(`the notification ${what}`, async () => (await this.list()).find(match), { intervalMs: 100, ...options });
  }
}
