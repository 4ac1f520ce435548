import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { get } from "node:https";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { DevService } from "../src/service.ts";
import { control, startTestService } from "./helpers.ts";

let service: DevService;
let certDir: string;
before(async () => {
  certDir = mkdtempSync(join(tmpdir(), "devservice-certs-"));
  service = await startTestService({ updatesPort: 0, certDir });
});
after(async () => {
  await service.close();
  rmSync(certDir, { recursive: true, force: true });
});

function fetchTls(url: string, ca?: Buffer): Promise<{ status: number; body: Buffer; type: string | undefined }> {
  return new Promise((resolve, reject) => {
    get(url, ca ? { ca } : {}, (res) => {
      const chunks: Buffer[] = [];
      res.on("data", (c: Buffer) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode!, body: Buffer.concat(chunks), type: res.headers["content-type"] }));
    }).on("error", reject);
  });
}

describe("update server", () => {
  it("serves the manifest and packages over HTTPS trusted through the test-only CA alone", async () => {
    const ca = readFileSync(service.caFile!);
    const manifestUrl = service.manifestUrl!;
    await assert.rejects(fetchTls(manifestUrl), /self-signed|unable to verify|certificate/i);
    assert.equal((await fetchTls(manifestUrl, ca)).status, 204);
    // The certificate names localhost as well as the address.
    assert.equal((await fetchTls(manifestUrl.replace("127.0.0.1", "localhost"), ca)).status, 204);

    const manifest = {
      version: "1.2.0",
      notes: "إصدار تجريبي",
      pub_date: "2026-12-14T09:00:00Z",
      platforms: { "linux-x86_64": { url: `${service.updatesBase}/downloads/tracker/velkor-tracker-1.2.0.tar.gz`, signature: "c2ln" } },
    };
    await control(service, "PUT", "/updates/manifest", manifest);
    const served = await fetchTls(manifestUrl, ca);
    assert.equal(served.status, 200);
    assert.deepEqual(JSON.parse(served.body.toString("utf8")), manifest);

    const bytes = Buffer.from([0, 1, 2, 255, 13, 10]);
    const put = await fetch(`${service.controlBase}/updates/packages/velkor-tracker-1.2.0.tar.gz`, { method: "PUT", body: bytes });
    assert.equal(put.status, 200);
    const pkg = await fetchTls(manifest.platforms["linux-x86_64"].url, ca);
    assert.equal(pkg.type, "application/octet-stream");
    assert.ok(pkg.body.equals(bytes));
    assert.equal((await fetchTls(`${service.updatesBase}/downloads/tracker/other.tar.gz`, ca)).status, 404);
  });
});
