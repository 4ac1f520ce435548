// scripts/setup and the deb-src entries it gives apt, on machines laid out as people's are: Debian's
// archives in a deb822 file, a snapshot mirror with its own options in a one-line file, and a vendor's
// archive with a suite named after the release. apt itself (private folders, local archives) reads
// every source and fetches every list.

import assert from "node:assert/strict";
import { mkdtemp, readFile, rename, rm, unlink, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { CODENAME, aptMachine, checkout, run, stub, writeArchive, type AptMachine } from "../lib/apt-fixture.ts";

interface Machine {
  apt: AptMachine;
  checkout: string;
  archives: string;
  debian: string;
  security: string;
  snapshot: string;
  vendor: string;
}

const SNAPSHOT_OPTIONS = "[trusted=yes check-valid-until=no check-date=no allow-weak=yes]";

async function machine(root: string, { snapshotWithoutSources = false } = {}): Promise<Machine> {
  const apt = await aptMachine(join(root, "apt"));
  const archives = join(root, "archives");
  const m: Machine = {
    apt,
    checkout: await checkout(root, ["scripts/setup", "scripts/support/deb-src-entries", "web/package.json"]),
    archives,
    debian: join(archives, "debian"),
    security: join(archives, "debian-security"),
    snapshot: join(archives, "snapshot"),
    vendor: join(archives, "vendor"),
  };
  // Nothing to install: apt is there.
  await writeFile(join(m.checkout, "scripts", "debian-packages.txt"), "apt\n");
  await writeArchive(m.debian, {
    [CODENAME]: { origin: "Debian", codename: CODENAME },
    [`${CODENAME}-updates`]: { origin: "Debian", codename: `${CODENAME}-updates` },
  });
  await writeArchive(m.security, {
    [`${CODENAME}-security`]: { origin: "Debian", label: "Debian-Security", codename: `${CODENAME}-security` },
  });
  await writeArchive(m.snapshot, {
    [CODENAME]: { origin: "Debian", codename: CODENAME, sourcesMissing: snapshotWithoutSources },
  });
  await writeArchive(m.vendor, { [CODENAME]: { origin: "Vendor", codename: CODENAME } });
  // The vendor's file comes first, as a container runtime's often does.
  await writeFile(
    join(apt.parts, "container-runtime.list"),
    `deb [trusted=yes arch=amd64] file:${m.vendor} ${CODENAME} main\n`,
  );
  await writeFile(
    join(apt.parts, "debian.sources"),
    `Types: deb\n# the machine's own\nURIs: file:${m.debian}\nSuites: ${CODENAME} ${CODENAME}-updates\nComponents: main\nTrusted: yes\nCheck-Valid-Until: no\n\n` +
      `Types: deb\nURIs: file:${m.security}\nSuites: ${CODENAME}-security\nComponents: main\nTrusted: yes\n`,
  );
  await writeFile(join(apt.parts, "snapshot.list"), `deb ${SNAPSHOT_OPTIONS} file:${m.snapshot} ${CODENAME} main\n`);
  return m;
}

const expectedList = (m: Machine) => `deb-src ${SNAPSHOT_OPTIONS} file:${m.snapshot} ${CODENAME} main\n`;
const expectedSources = (m: Machine) =>
  [
    `Types: deb-src\nURIs: file:${m.debian}\nSuites: ${CODENAME}\nComponents: main\nTrusted: yes\nCheck-Valid-Until: no\n`,
    `Types: deb-src\nURIs: file:${m.debian}\nSuites: ${CODENAME}-updates\nComponents: main\nTrusted: yes\nCheck-Valid-Until: no\n`,
    `Types: deb-src\nURIs: file:${m.security}\nSuites: ${CODENAME}-security\nComponents: main\nTrusted: yes\n`,
  ].join("\n");

const setup = (m: Machine) => run(join(m.checkout, "scripts", "setup"), [], m.apt.env);
const ours = (m: Machine) => ["list", "sources"].map((ending) => join(m.apt.parts, `velkor-deb-src.${ending}`));
const contents = (files: string[]) => Promise.all(files.map((file) => readFile(file, "utf8").catch(() => null)));
const output = (result: { stdout: string; stderr: string }) => `setup's output:\n${result.stdout}${result.stderr}`;

async function withMachine(body: (m: Machine) => Promise<void>, options?: { snapshotWithoutSources?: boolean }) {
  const root = await mkdtemp(join(tmpdir(), "velkor-e2e-setup-"));
  try {
    await body(await machine(root, options));
  } finally {
    await rm(root, { recursive: true, force: true });
  }
}

test("setup: every Debian archive of the release gets a deb-src twin with all its options, a vendor's none; a second run changes nothing", async () => {
  await withMachine(async (m) => {
    // A fresh machine: apt has no lists yet, so nothing tells Debian's archives from the vendor's.
    const first = await setup(m);
    assert.equal(first.code, 0, output(first));
    assert.deepEqual(await contents(ours(m)), [expectedList(m), expectedSources(m)]);
    // apt reads every source beside its twin and has fetched every source index.
    const indices = await run(
      "apt-get",
      ["indextargets", "Created-By: Sources", "--format", "$(REPO_URI) $(RELEASE)"],
      m.apt.env,
    );
    assert.equal(indices.code, 0, indices.stderr);
    assert.deepEqual(
      indices.stdout.trim().split("\n").sort(),
      [
        `file:${m.debian}/ ${CODENAME}`,
        `file:${m.debian}/ ${CODENAME}-updates`,
        `file:${m.security}/ ${CODENAME}-security`,
        `file:${m.snapshot}/ ${CODENAME}`,
      ].sort(),
    );

    // windows-deps's fallback: Debian's archive, not the vendor's that comes first, nor the security one.
    const stable = join(m.apt.root, "stable");
    const entries = await run(join(m.checkout, "scripts", "support", "deb-src-entries"), ["stable", stable], m.apt.env);
    assert.equal(entries.code, 0, entries.stderr);
    assert.equal(
      await readFile(join(stable, "velkor-deb-src.sources"), "utf8"),
      `Types: deb-src\nURIs: file:${m.debian}\nSuites: stable\nComponents: main\nTrusted: yes\nCheck-Valid-Until: no\n`,
    );

    // No archive answers now: a run that asked apt anything would fail.
    await rename(m.archives, `${m.archives}.away`);
    const second = await setup(m);
    await rename(`${m.archives}.away`, m.archives);
    assert.deepEqual(second, { code: 0, stdout: "", stderr: "" });
    assert.deepEqual(await contents(ours(m)), [expectedList(m), expectedSources(m)]);
  });
});

test("setup: deb-src entries of an earlier setup that apt refuses are removed and written anew", async () => {
  await withMachine(async (m) => {
    // What setup wrote before: the signed-by option only, so apt refuses every source.
    await writeFile(ours(m)[0]!, `deb-src file:${m.snapshot} ${CODENAME} main\n`);
    const result = await setup(m);
    assert.equal(result.code, 0, output(result));
    assert.match(
      result.stderr,
      new RegExp(`^setup: removed ${ours(m)[0]}: apt refused it: E: Conflicting values set for option `, "m"),
    );
    assert.deepEqual(await contents(ours(m)), [expectedList(m), expectedSources(m)]);
  });
});

test("setup: deb-src entries that apt-get update fails with are removed again, saying why", async () => {
  await withMachine(
    async (m) => {
      const result = await setup(m);
      assert.equal(result.code, 1, output(result));
      assert.match(
        result.stderr,
        new RegExp(`Failed to fetch file:${m.snapshot}/dists/${CODENAME}/main/source/Sources`),
      );
      assert.match(result.stderr, /^setup: removed the deb-src entries again: apt-get update failed with them/m);
      assert.deepEqual(await contents(ours(m)), [null, null]);
      const policy = await run("apt-cache", ["policy"], m.apt.env);
      assert.equal(policy.code, 0, `apt reads the machine's sources: ${policy.stderr}`);
    },
    { snapshotWithoutSources: true },
  );
});

test("setup: source indices that an update did not fetch are fetched again; where they cannot be, it says so", async () => {
  await withMachine(async (m) => {
    assert.equal((await setup(m)).code, 0);
    // An interrupted update: the twins are in place, a source index is not.
    const index = join(m.apt.lists, `${m.debian.replaceAll("/", "_")}_dists_${CODENAME}_main_source_Sources`);
    await unlink(index);
    const again = await setup(m);
    assert.equal(again.code, 0, output(again));
    assert.ok((await contents([index]))[0], "the source index is fetched again");

    // The same with the archive out of reach, as a network that is down leaves it: apt only warns.
    await unlink(index);
    await writeFile(
      join(m.apt.parts, "debian.sources"),
      (await readFile(join(m.apt.parts, "debian.sources"), "utf8")).replaceAll(
        `file:${m.debian}`,
        "http://127.0.0.1:9",
      ),
    );
    const unreachable = await setup(m);
    assert.equal(unreachable.code, 1, output(unreachable));
    assert.match(
      unreachable.stderr,
      new RegExp(`^setup: apt-get update did not fetch deb http://127.0.0.1:9/ ${CODENAME}, .*run setup again$`, "m"),
    );
  });
});

test("setup: a Node older than the web build needs stops it before anything else, in one line", async () => {
  await withMachine(async (m) => {
    await stub(m.apt.bin, "node", 'echo "v18.19.0"');
    const result = await setup(m);
    assert.deepEqual(result, {
      code: 1,
      stdout: "",
      stderr: "setup: the web build needs Node 20.19 or later; this machine's node is 18.19.0\n",
    });
    assert.deepEqual(await contents(ours(m)), [null, null]);
  });
});
