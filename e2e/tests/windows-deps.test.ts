// scripts/windows-deps against a private apt whose archive serves a small stand-in of zlib's source
// package (its recipe's files, made with dpkg-source), built with the real mingw-w64 toolchain into a
// private cache: apt without source indices is updated first, a warm cache asks nothing of the network,
// a changed toolchain builds again, a newer source that does not build leaves the cached build in use,
// a source that apt did not fully download or that does not unpack is never built, and a recipe for
// newer upstream versions builds those alone.

import assert from "node:assert/strict";
import { appendFile, mkdir, mkdtemp, readFile, readdir, rename, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import {
  CODENAME,
  aptMachine,
  checkout,
  run,
  stub,
  writeArchive,
  type AptMachine,
  type SourcePackage,
} from "../lib/apt-fixture.ts";

const UPSTREAM = "1.2.13.dfsg";
const OBJECTS =
  "adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees uncompr zutil";

// The source package zlib of revision `revision`: each file the recipe compiles, the headers it
// installs (naming the revision), and in `broken` revisions a Debian patch that makes one file not compile.
async function zlibSource(work: string, revision: number, broken = false, upstream = UPSTREAM): Promise<SourcePackage> {
  const folder = join(work, `${upstream}-r${revision}`);
  const tree = join(folder, `zlib-${upstream}`);
  await mkdir(join(tree, "debian", "source"), { recursive: true });
  for (const name of OBJECTS.split(" "))
    await writeFile(join(tree, `${name}.c`), `int fixture_${name}(void) { return 1; }\n`);
  await writeFile(join(tree, "zlib.h"), `/* fixture zlib, revision ${revision} */\n`);
  await writeFile(join(tree, "zconf.h"), "\n");
  const orig = `zlib_${upstream}.orig.tar.gz`;
  const tar = await run("tar", ["-czf", orig, `zlib-${upstream}`], process.env, folder);
  assert.equal(tar.code, 0, tar.stderr);
  await writeFile(join(tree, "debian", "source", "format"), "3.0 (quilt)\n");
  await writeFile(
    join(tree, "debian", "control"),
    "Source: zlib\nMaintainer: Fixture <fixture@example.org>\n\nPackage: zlib1g\nArchitecture: any\nDescription: fixture\n",
  );
  await writeFile(
    join(tree, "debian", "changelog"),
    `zlib (1:${upstream}-${revision}) ${CODENAME}; urgency=medium\n\n  * Fixture.\n\n -- Fixture <fixture@example.org>  Mon, 01 Jan 2024 00:00:00 +0000\n`,
  );
  if (broken) await writeFile(join(tree, "adler32.c"), "#error this revision does not build here\n");
  const built = await run("dpkg-source", ["--auto-commit", "-b", `zlib-${upstream}`], process.env, folder);
  assert.equal(built.code, 0, built.stderr);
  const files = [];
  for (const name of [`zlib_${upstream}-${revision}.dsc`, orig, `zlib_${upstream}-${revision}.debian.tar.xz`]) {
    files.push({ name, content: await readFile(join(folder, name)) });
  }
  return { name: "zlib", version: `1:${upstream}-${revision}`, files };
}

let root: string;
let apt: AptMachine;
let tree: string;
let archive: string;
let cache: string;
let good: SourcePackage;

before(async () => {
  root = await mkdtemp(join(tmpdir(), "velkor-e2e-windows-deps-"));
  apt = await aptMachine(join(root, "apt"));
  tree = await checkout(root, [
    "scripts/windows-deps",
    "scripts/support/deb-src-entries",
    "cmake/mingw-w64-posix.cmake",
  ]);
  archive = join(root, "archive");
  cache = join(root, "cache");
  good = await zlibSource(join(root, "sources"), 1);
  // The archive's "stable" suite: the fallback where none of the release's versions is served.
  await writeArchive(archive, {
    [CODENAME]: { origin: "Debian", codename: CODENAME, sources: [good] },
    stable: { origin: "Debian", codename: "next", sources: [good] },
  });
  await writeFile(
    join(apt.parts, "debian.sources"),
    `Types: deb deb-src\nURIs: file:${archive}\nSuites: ${CODENAME}\nComponents: main\nTrusted: yes\n`,
  );
});

after(async () => {
  await rm(root, { recursive: true, force: true });
});

const windowsDeps = (env: NodeJS.ProcessEnv = apt.env, cacheFolder = cache) =>
  run(join(tree, "scripts", "windows-deps"), ["zlib"], { ...env, VELKOR_WINDOWS_DEPS_CACHE: cacheFolder });
const output = (result: { stdout: string; stderr: string }) =>
  `windows-deps's output:\n${result.stdout}${result.stderr}`;
const builtRevision = async (prefix: string) =>
  (await readFile(join(prefix, "include", "zlib.h"), "utf8")).match(/revision (\d+)/)?.[1];

// Runs windows-deps with the archive's files out of reach (apt's lists of file: archives point into
// it, so those stay): a run that downloaded a source would fail.
async function withoutArchive<T>(body: () => Promise<T>): Promise<T> {
  await rename(join(archive, "pool"), join(root, "pool.away"));
  try {
    return await body();
  } finally {
    await rename(join(root, "pool.away"), join(archive, "pool"));
  }
}

test("windows-deps: apt without source indices is updated first; a warm cache then needs no network", async () => {
  // apt has never fetched its lists here, as after an interrupted first update.
  const first = await windowsDeps();
  assert.equal(first.code, 0, output(first));
  assert.match(first.stderr, /^windows-deps: apt knows no source of zlib: apt-get update$/m);
  assert.match(first.stderr, new RegExp(`^windows-deps: built zlib 1:${UPSTREAM}-1 in \\d+ s$`, "m"));
  const prefix = first.stdout.trim();
  assert.equal(await builtRevision(prefix), "1");
  assert.ok((await readdir(join(prefix, "lib"))).includes("libz.a"));

  const warm = await withoutArchive(() => windowsDeps());
  assert.deepEqual(warm, { code: 0, stdout: first.stdout, stderr: "" });
});

test("windows-deps: a changed toolchain file builds again", async () => {
  const toolchain = join(tree, "cmake", "mingw-w64-posix.cmake");
  const original = await readFile(toolchain, "utf8");
  try {
    await appendFile(toolchain, "# changed\n");
    const changed = await windowsDeps();
    assert.equal(changed.code, 0, output(changed));
    assert.match(changed.stderr, new RegExp(`^windows-deps: building zlib 1:${UPSTREAM}-1$`, "m"));
  } finally {
    await writeFile(toolchain, original);
  }
});

test("windows-deps: a newer source that does not build leaves the cached build in use, and is not tried again", async () => {
  const broken = await zlibSource(join(root, "sources"), 2, true);
  await writeArchive(archive, { [CODENAME]: { origin: "Debian", codename: CODENAME, sources: [good, broken] } });
  const update = await run("apt-get", ["update", "-qq"], apt.env);
  assert.equal(update.code, 0, update.stderr);

  const result = await windowsDeps();
  assert.equal(result.code, 0, output(result));
  assert.match(result.stderr, new RegExp(`^windows-deps: building zlib 1:${UPSTREAM}-2 failed \\(log: .*\\)$`, "m"));
  assert.match(result.stderr, new RegExp(`^windows-deps: using the cached build of zlib 1:${UPSTREAM}-1$`, "m"));
  assert.equal(await builtRevision(result.stdout.trim()), "1");

  const later = await withoutArchive(() => windowsDeps());
  assert.deepEqual(later, { code: 0, stdout: result.stdout, stderr: "" });
});

// apt-get source as a mirror that serves no .dsc leaves it, as apt leaves it when a file fails its hash
// check (named *.FAILED), with a file that is not the one the signed index names, and with a download
// that does not unpack: only the first is built.
const DSC = `zlib_${UPSTREAM}-1.dsc`;
const ORIG = `zlib_${UPSTREAM}.orig.tar.gz`;
const DEBIAN = `zlib_${UPSTREAM}-1.debian.tar.xz`;
const NOT_DOWNLOADED = new RegExp(
  `^windows-deps: zlib 1:${UPSTREAM}-1 could not be downloaded: E: Failed to fetch `,
  "m",
);
const DOWNLOADS: {
  what: string;
  error?: string;
  // Only the stable suite's source is served, as a removed revision leaves it.
  stableOnly?: boolean;
  change: (files: Map<string, Buffer>) => void;
  says: RegExp;
  built?: boolean;
}[] = [
  {
    what: "the mirror serves no .dsc",
    error: "404  Not Found",
    built: true,
    change: (files) => files.delete(DSC),
    says: new RegExp(`^windows-deps: built zlib 1:${UPSTREAM}-1 in \\d+ s$`, "m"),
  },
  {
    what: "none of the release's versions is served",
    error: "404  Not Found",
    stableOnly: true,
    built: true,
    change: () => {},
    says: new RegExp(
      `^windows-deps: zlib: none of this release's versions is served; took 1:${UPSTREAM}-1 of the stable suite$`,
      "m",
    ),
  },
  {
    what: "a file failed its hash check",
    error: "Hash Sum mismatch",
    change: (files) => {
      files.set(`${ORIG}.FAILED`, files.get(ORIG)!);
      files.delete(ORIG);
      files.delete(DSC);
    },
    says: NOT_DOWNLOADED,
  },
  {
    what: "a file is not the one the source index names",
    error: "Hash Sum mismatch",
    change: (files) => {
      files.set(DEBIAN, Buffer.concat([files.get(DEBIAN)!, Buffer.from("\n")]));
      files.delete(DSC);
    },
    says: NOT_DOWNLOADED,
  },
  {
    what: "the source does not unpack",
    change: (files) => files.set(ORIG, files.get(ORIG)!.subarray(0, 200)),
    says: new RegExp(`^windows-deps: unpacking zlib 1:${UPSTREAM}-1 failed \\(log: .*\\)$`, "m"),
  },
];

for (const [index, download] of DOWNLOADS.entries()) {
  const built = download.built ?? false;
  test(`windows-deps: where ${download.what}, ${built ? "the source is built" : "nothing is built"}`, async () => {
    const served = join(root, "served", index.toString());
    await mkdir(served, { recursive: true });
    const files = new Map(good.files.map((file) => [file.name, file.content]));
    download.change(files);
    for (const [name, content] of files) await writeFile(join(served, name), content);
    const bin = join(root, "stub-bin");
    await mkdir(bin, { recursive: true });
    await stub(
      bin,
      "apt-get",
      [
        `case " $* " in *" source "*)`,
        `  case "$STUB_STABLE_ONLY $*" in`,
        `    1*apt-stable*) cp "$STUB_SERVED"/* .; exit 0 ;;`,
        `    1*) echo "E: Failed to fetch file:/archive/zlib  404  Not Found" >&2; exit 100 ;;`,
        `  esac`,
        `  cp "$STUB_SERVED"/* .`,
        `  [ -z "$STUB_ERROR" ] || { echo "E: Failed to fetch file:/archive/zlib  $STUB_ERROR" >&2; exit 100; }`,
        `  exit 0 ;;`,
        `esac`,
        `exec /usr/bin/apt-get "$@"`,
      ].join("\n"),
    );
    const env = {
      ...apt.env,
      PATH: `${bin}:${apt.env.PATH}`,
      STUB_SERVED: served,
      STUB_ERROR: download.error ?? "",
      STUB_STABLE_ONLY: download.stableOnly ? "1" : "",
    };
    const fresh = join(root, `cache-${index}`);
    const result = await windowsDeps(env, fresh);
    assert.match(result.stderr, download.says);
    const builds = (await readdir(join(fresh, "lib"))).filter((name) => name.startsWith("zlib_"));
    if (built) {
      assert.equal(result.code, 0, output(result));
      assert.equal(await builtRevision(result.stdout.trim()), "1");
    } else {
      assert.notEqual(result.code, 0, output(result));
      assert.doesNotMatch(result.stderr, /building zlib/);
      assert.deepEqual(builds, [], "a build of zlib");
    }
  });
}

test("windows-deps: a recipe for newer upstream versions builds them, and the older source's build stays in use", async () => {
  const script = join(tree, "scripts", "windows-deps");
  const original = await readFile(script, "utf8");
  const before = await withoutArchive(() => windowsDeps());
  assert.equal(before.code, 0, output(before));
  const anchor = "# --- one library";
  assert.ok(original.includes(anchor));
  try {
    await writeFile(
      script,
      original.replace(
        anchor,
        `build_zlib_from_1.3() {\n  build_zlib "$@"\n  echo newer >"$2/include/recipe"\n}\n\n${anchor}`,
      ),
    );
    // Neither the cached build nor the version that failed is looked at again.
    const warm = await withoutArchive(() => windowsDeps());
    assert.deepEqual(warm, { code: 0, stdout: before.stdout, stderr: "" });

    const newer = await zlibSource(join(root, "sources"), 1, false, "1.3.dfsg");
    await writeArchive(archive, { [CODENAME]: { origin: "Debian", codename: CODENAME, sources: [good, newer] } });
    const update = await run("apt-get", ["update", "-qq"], apt.env);
    assert.equal(update.code, 0, update.stderr);
    const built = await windowsDeps();
    assert.equal(built.code, 0, output(built));
    assert.match(built.stderr, /^windows-deps: built zlib 1:1\.3\.dfsg-1 in \d+ s$/m);
    const prefix = built.stdout.trim();
    assert.equal(await builtRevision(prefix), "1");
    assert.equal(await readFile(join(prefix, "include", "recipe"), "utf8"), "newer\n");
  } finally {
    await writeFile(script, original);
  }
});
