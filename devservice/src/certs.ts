// The test-only certificate authority and the server certificate for 127.0.0.1/localhost that the update
// server presents. Made with the openssl command the first time and again when the server's certificate
// is about to expire. These keys protect nothing: never trust the CA outside test builds.

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import { join } from "node:path";

export interface CertFiles {
  caFile: string;
  certFile: string;
  keyFile: string;
}

export function certFiles(dir: string): CertFiles {
  return {
    caFile: join(dir, "test-only-ca.pem"),
    certFile: join(dir, "test-only-server.pem"),
    keyFile: join(dir, "test-only-server-key.pem"),
  };
}

function openssl(args: string[], cwd: string): void {
  execFileSync("openssl", args, { cwd, stdio: ["ignore", "ignore", "pipe"] });
}

function stillValid(files: CertFiles): boolean {
  if (!existsSync(files.caFile) || !existsSync(files.certFile) || !existsSync(files.keyFile)) return false;
  try {
    openssl(["x509", "-checkend", "86400", "-noout", "-in", files.certFile], ".");
    openssl(["x509", "-checkend", "86400", "-noout", "-in", files.caFile], ".");
    return true;
  } catch {
    return false;
  }
}

export function ensureCerts(dir: string): CertFiles {
  const files = certFiles(dir);
  if (stillValid(files)) return files;
  mkdirSync(dir, { recursive: true });
  // Made aside and moved in, so a reader never sees half a set.
  const work = mkdtempSync(join(dir, ".making-"));
  try {
    const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
    openssl(
      [
        "req", "-x509", ...ec, "-keyout", "ca-key.pem", "-out", "ca.pem", "-days", "3650", "-sha256",
        "-subj", "/O=Velkor devservice/CN=Velkor devservice TEST-ONLY CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        "-addext", "subjectKeyIdentifier=hash",
      ],
      work,
    );
    openssl(["req", ...ec, "-keyout", "server-key.pem", "-out", "server.csr", "-subj", "/O=Velkor devservice/CN=127.0.0.1"], work);
    writeFileSync(
      join(work, "server.ext"),
      [
        "basicConstraints=critical,CA:FALSE",
        "keyUsage=critical,digitalSignature",
        "extendedKeyUsage=serverAuth",
        "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost",
        "subjectKeyIdentifier=hash",
        "authorityKeyIdentifier=keyid:always",
        "",
      ].join("\n"),
    );
    openssl(
      [
        "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem", "-set_serial",
        `0x${Date.now().toString(16)}`, "-days", "825", "-sha256", "-extfile", "server.ext", "-out", "server.pem",
      ],
      work,
    );
    chmodSync(join(work, "server-key.pem"), 0o600);
    chmodSync(join(work, "ca-key.pem"), 0o600);
    renameSync(join(work, "ca-key.pem"), join(dir, "test-only-ca-key.pem"));
    renameSync(join(work, "server-key.pem"), files.keyFile);
    renameSync(join(work, "server.pem"), files.certFile);
    renameSync(join(work, "ca.pem"), files.caFile);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
  return files;
}
