// A node:test reporter for the parallel runner (lib/runner.ts): one JSON line per top-level test of the
// run, with how it ended ({ name, passed, skip: reason or null, durationMs }). Plain JavaScript: the test
// runner loads its reporters before any --import hook. Listing a file's scenarios is a run whose name
// pattern matches none of them.
export default async function* outcomes(source) {
  for await (const event of source) {
    if ((event.type !== "test:pass" && event.type !== "test:fail") || event.data.nesting !== 0) continue;
    const { name, skip, details } = event.data;
    yield `${JSON.stringify({
      name,
      passed: event.type === "test:pass",
      skip: skip === undefined || skip === false ? null : skip === true ? "skipped" : skip,
      durationMs: details.duration_ms,
    })}\n`;
  }
}
