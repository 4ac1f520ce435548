// Work recorded on the service without the program's tracker: a session, segments and screenshots
// sent to the public API with a signed-in window's access token, as the tracker would send them.
// Screens that show uploaded work (the work diary) are then tested on their own.

import { randomUUID } from "node:crypto";
import { sha256Hex } from "./flows.ts";

export interface WorkSegment {
  startedAt: Date;
  minutes: number;
  activePercent: number;
  isManual?: boolean;
  isLowActivity?: boolean;
  // PNG images taken during the segment.
  screenshots?: Buffer[];
}

export interface UploadedSegment {
  localUuid: string;
  screenshotUuids: string[];
}

function pngSize(png: Buffer): { width: number; height: number } {
  // The IHDR chunk comes first, right after the 8-byte signature: length, type, width, height.
  if (png.length < 24 || png.toString("latin1", 12, 16) !== "IHDR") throw new Error("not a PNG image with IHDR first");
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20) };
}

export class ServiceApi {
  constructor(
    private readonly webBase: string,
    private readonly accessToken: string,
  ) {}

  private async post<T>(path: string, body: string | FormData): Promise<T> {
    const headers: Record<string, string> = { Authorization: `Bearer ${this.accessToken}`, Accept: "application/json" };
    if (typeof body === "string") headers["Content-Type"] = "application/json";
    const answer = await fetch(`${this.webBase}/api/tracker/v2${path}`, { method: "POST", headers, body });
    const text = await answer.text();
    if (!answer.ok) throw new Error(`POST ${path} answered ${answer.status}: ${text}`);
    return JSON.parse(text) as T;
  }

  // Starts a session on the contract, sends each segment with its screenshots, and stops the session.
  async recordWork(contractId: number, segments: WorkSegment[]): Promise<UploadedSegment[]> {
    const first = segments[0]?.startedAt ?? new Date();
    const { session_id } = await this.post<{ session_id: string }>(
      "/sessions/start",
      JSON.stringify({ contract_id: contractId, device_id: randomUUID(), started_at: first.toISOString() }),
    );
    const uploaded: UploadedSegment[] = [];
    for (const segment of segments) {
      const localUuid = randomUUID();
      const endedAt = new Date(segment.startedAt.getTime() + segment.minutes * 60_000);
      const seconds = segment.minutes * 60;
      await this.post(
        "/segments/batch",
        JSON.stringify({
          session_id,
          contract_id: contractId,
          segments: [
            {
              local_uuid: localUuid,
              started_at: segment.startedAt.toISOString(),
              ended_at: endedAt.toISOString(),
              duration_seconds: seconds,
              memo: null,
              activity: {
                keyboard_count: 120,
                mouse_count: 340,
                active_percent: segment.activePercent,
                idle_seconds: Math.round((seconds * (100 - segment.activePercent)) / 100),
              },
              is_manual: segment.isManual ?? false,
              is_low_activity: segment.isLowActivity ?? false,
            },
          ],
        }),
      );
      const screenshotUuids: string[] = [];
      for (const [index, png] of (segment.screenshots ?? []).entries()) {
        const uuid = randomUUID();
        const { width, height } = pngSize(png);
        const form = new FormData();
        const fields: [string, string][] = [
          ["local_uuid", uuid],
          ["contract_id", String(contractId)],
          ["segment_local_uuid", localUuid],
          ["captured_at", new Date(segment.startedAt.getTime() + (index + 1) * 1000).toISOString()],
          ["monitor_index", "0"],
          ["width", String(width)],
          ["height", String(height)],
          ["sha256", sha256Hex(png)],
        ];
        for (const [key, value] of fields) form.append(`metadata[0][${key}]`, value);
        form.append("files[]", new Blob([new Uint8Array(png)], { type: "image/png" }), `screenshot-${uuid}.png`);
        await this.post("/screenshots/batch", form);
        screenshotUuids.push(uuid);
      }
      uploaded.push({ localUuid, screenshotUuids });
    }
    await this.post("/sessions/stop", JSON.stringify({ session_id, stopped_at: new Date().toISOString() }));
    return uploaded;
  }
}
