// A machine's apt in a folder of its own, for the tests of scripts/setup and scripts/windows-deps: its
// configuration, sources, lists and caches under one root (APT_CONFIG names it), and archives in local
// folders that apt reads through file: URIs. apt itself parses the sources and fetches the lists, with
// no network and without touching the machine's own apt. Scripts run in a copy of the checkout whose
// path holds a space, with a stub `sudo` on PATH that keeps the environment.

import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { chmod, cp, mkdir, readdir, readFile, symlink, writeFile } from "node:fs/promises";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");

const osRelease = await readFile("/etc/os-release", "utf8");
export const CODENAME = osRelease.match(/^VERSION_CODENAME=(.*)$/m)?.[1] ?? "";
// "bookworm (12)", as scripts/support/release names the release.
export const RELEASE = `${CODENAME} (${osRelease.match(/^VERSION_ID="?([^"\n]*)"?$/m)?.[1] ?? "?"})`;

export interface Run {
  code: number | null;
  stdout: string;
  stderr: string;
}

export function run(file: string, args: string[], env: NodeJS.ProcessEnv, cwd?: string): Promise<Run> {
  return new Promise((resolveRun) => {
    execFile(file, args, { env, cwd, maxBuffer: 16 << 20 }, (error, stdout, stderr) =>
      resolveRun({ code: error ? ((error as { code?: number }).code ?? null) : 0, stdout, stderr }),
    );
  });
}

export interface AptMachine {
  root: string;
  // The folder of source parts (sources.list.d) and the main list.
  parts: string;
  sourcesList: string;
  lists: string;
  // The environment that points apt at this machine, with the stubs of `bin` first on PATH.
  env: NodeJS.ProcessEnv;
  bin: string;
}

export async function aptMachine(root: string): Promise<AptMachine> {
  const etc = join(root, "etc", "apt");
  const lists = join(root, "var", "lib", "apt", "lists");
  for (const folder of [
    join(etc, "sources.list.d"),
    join(etc, "apt.conf.d"),
    join(etc, "preferences.d"),
    join(etc, "trusted.gpg.d"),
    join(lists, "partial"),
    join(root, "var", "cache", "apt", "archives", "partial"),
    join(root, "var", "lib", "dpkg"),
    join(root, "var", "log", "apt"),
    join(root, "bin"),
  ]) {
    await mkdir(folder, { recursive: true });
  }
  await writeFile(join(root, "var", "lib", "dpkg", "status"), "");
  await writeFile(join(etc, "sources.list"), "");
  const config = join(root, "apt.conf");
  await writeFile(
    config,
    [
      `Dir::Etc "${etc}/";`,
      `Dir::State "${join(root, "var", "lib", "apt")}/";`,
      `Dir::State::status "${join(root, "var", "lib", "dpkg", "status")}";`,
      `Dir::Cache "${join(root, "var", "cache", "apt")}/";`,
      `Dir::Log "${join(root, "var", "log", "apt")}/";`,
      // Downloads as the caller: the private folders are not the _apt user's.
      `APT::Sandbox::User "root";`,
      "",
    ].join("\n"),
  );
  const bin = join(root, "bin");
  await stub(bin, "sudo", 'exec "$@"');
  return {
    root,
    parts: join(etc, "sources.list.d"),
    sourcesList: join(etc, "sources.list"),
    lists,
    bin,
    env: { ...process.env, APT_CONFIG: config, PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}` },
  };
}

export async function stub(bin: string, name: string, body: string): Promise<void> {
  await writeFile(join(bin, name), `#!/bin/sh\n${body}\n`);
  await chmod(join(bin, name), 0o755);
}

export interface PoolFile {
  name: string;
  content: Buffer;
}

export interface SourcePackage {
  name: string;
  version: string;
  files: PoolFile[];
}

export interface Suite {
  origin: string;
  label?: string;
  codename: string;
  sources?: SourcePackage[];
  // The Release file names a source index that the archive does not hold (a mirror without sources).
  sourcesMissing?: boolean;
}

const sha256 = (data: Buffer | string) => createHash("sha256").update(data).digest("hex");
const md5 = (data: Buffer | string) => createHash("md5").update(data).digest("hex");

// Writes an archive: for each suite (its folder under dists/) a Release file and the main component's
// binary (one package, so that apt keeps the index) and source indices; the source packages' files
// go to pool/.
export async function writeArchive(archive: string, suites: Record<string, Suite>): Promise<void> {
  for (const [suite, info] of Object.entries(suites)) {
    const dists = join(archive, "dists", suite);
    const packages = `Package: fixture-${suite}\nVersion: 1.0\nArchitecture: all\nMaintainer: Fixture <fixture@example.org>\nFilename: pool/fixture.deb\nSize: 1\nSHA256: ${"0".repeat(64)}\nDescription: fixture\n`;
    const stanzas: string[] = [];
    for (const source of info.sources ?? []) {
      const directory = `pool/main/${source.name[0]}/${source.name}`;
      await mkdir(join(archive, directory), { recursive: true });
      for (const file of source.files) await writeFile(join(archive, directory, file.name), file.content);
      const list = (hash: (data: Buffer) => string) =>
        source.files.map((file) => `\n ${hash(file.content)} ${file.content.length} ${file.name}`).join("");
      stanzas.push(
        `Package: ${source.name}\nBinary: ${source.name}\nVersion: ${source.version}\nMaintainer: Fixture <fixture@example.org>\n` +
          `Architecture: any\nFormat: 3.0 (quilt)\nDirectory: ${directory}\nFiles:${list(md5)}\nChecksums-Sha256:${list(sha256)}\n`,
      );
    }
    const sources = stanzas.join("\n") || `Package: fixture-${suite}\nVersion: 1.0\nDirectory: pool\nFiles:\n`;
    const indices: [string, string][] = [
      ["main/binary-amd64/Packages", packages],
      ["main/source/Sources", sources],
    ];
    await mkdir(join(dists, "main", "binary-amd64"), { recursive: true });
    await mkdir(join(dists, "main", "source"), { recursive: true });
    for (const [key, text] of indices) {
      if (!(key.endsWith("Sources") && info.sourcesMissing)) await writeFile(join(dists, key), text);
    }
    const release = [
      `Origin: ${info.origin}`,
      `Label: ${info.label ?? info.origin}`,
      `Suite: ${suite}`,
      `Codename: ${info.codename}`,
      `Date: ${new Date().toUTCString()}`,
      "Architectures: amd64",
      "Components: main",
      "SHA256:",
      ...indices.map(([key, text]) => ` ${sha256(text)} ${Buffer.byteLength(text)} ${key}`),
      "",
    ];
    await writeFile(join(dists, "Release"), release.join("\n"));
  }
}

// A copy of the checkout's files that the script under test uses, in a folder whose name holds a space;
// installed npm trees and build output stay behind.
export async function checkout(root: string, files: string[]): Promise<string> {
  const copy = join(root, "check out");
  const built = (path: string) => basename(path) === "node_modules" || path === join(REPO, "web", "dist");
  for (const file of files) {
    await cp(join(REPO, file), join(copy, file), { recursive: true, filter: (path) => !built(path) });
  }
  return copy;
}

// A folder of links to every command of PATH but the named ones, to stand for PATH on a machine
// without them.
export async function pathWithout(folder: string, names: string[]): Promise<string> {
  await mkdir(folder, { recursive: true });
  const linked = new Set(names);
  for (const directory of (process.env.PATH ?? "/usr/bin:/bin").split(":")) {
    const entries = await readdir(directory).catch(() => [] as string[]);
    for (const name of entries.filter((entry) => !linked.has(entry))) {
      linked.add(name);
      await symlink(join(directory, name), join(folder, name));
    }
  }
  return folder;
}
