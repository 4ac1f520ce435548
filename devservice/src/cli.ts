// `npm start [-- flags]`: runs the stand-in service until interrupted. `npm run certs` only makes the
// test-only certificates.

import { parseArgs } from "node:util";
import { ensureCerts } from "./certs.ts";
import { DEFAULT_CERT_DIR, startDevService } from "./service.ts";

const usage = `usage: npm start -- [--host 127.0.0.1] [--public-port 47210] [--updates-port 47211|off]
                    [--control-port 47212] [--cert-dir DIR] [--seed default|empty]
                    [--access-token-ttl SECONDS] [--quiet]
       npm run certs -- [--cert-dir DIR]`;

function port(text: string | undefined, fallback: number, flag: string): number {
  if (text === undefined) return fallback;
  const value = Number(text);
  if (!Number.isInteger(value) || value < 0 || value > 65535) throw new Error(`${flag} must be a port number, got ${text}`);
  return value;
}

async function main(): Promise<void> {
  const { values } = parseArgs({
    options: {
      host: { type: "string" },
      "public-port": { type: "string" },
      "updates-port": { type: "string" },
      "control-port": { type: "string" },
      "cert-dir": { type: "string" },
      seed: { type: "string" },
      "access-token-ttl": { type: "string" },
      quiet: { type: "boolean" },
      "certs-only": { type: "boolean" },
      help: { type: "boolean" },
    },
  });
  if (values.help) {
    console.log(usage);
    return;
  }
  const certDir = values["cert-dir"] ?? DEFAULT_CERT_DIR;
  if (values["certs-only"]) {
    const files = ensureCerts(certDir);
    console.log(`test-only CA: ${files.caFile}\nserver certificate: ${files.certFile}\nserver key: ${files.keyFile}`);
    return;
  }
  if (values.seed !== undefined && values.seed !== "default" && values.seed !== "empty") throw new Error("--seed must be default or empty");
  const ttl = values["access-token-ttl"];
  if (ttl !== undefined && !(Number(ttl) >= 0)) throw new Error("--access-token-ttl must be a number of seconds");

  const service = await startDevService({
    host: values.host ?? "127.0.0.1",
    publicPort: port(values["public-port"], 47210, "--public-port"),
    updatesPort: values["updates-port"] === "off" ? null : port(values["updates-port"], 47211, "--updates-port"),
    controlPort: port(values["control-port"], 47212, "--control-port"),
    certDir,
    seed: (values.seed as "default" | "empty" | undefined) ?? "default",
    settings: ttl !== undefined ? { access_token_ttl_seconds: Number(ttl) } : {},
    log: values.quiet ? null : (line) => console.log(`${new Date().toISOString()} ${line}`),
  });
  console.log(`devservice web base:   ${service.webBase}`);
  console.log(`devservice API base:   ${service.apiBase}`);
  console.log(`devservice token URL:  ${service.tokenEndpoint}`);
  console.log(`devservice manifest:   ${service.manifestUrl ?? "(update server off)"}`);
  console.log(`devservice control:    ${service.controlBase}`);
  console.log(`devservice test CA:    ${service.caFile ?? "(none)"}`);
  console.log("devservice ready");

  const stop = () => {
    void service.close().then(() => process.exit(0));
  };
  process.once("SIGINT", stop);
  process.once("SIGTERM", stop);
}

main().catch((error: unknown) => {
  console.error(`devservice: ${error instanceof Error ? error.message : String(error)}`);
  process.exit(1);
});
