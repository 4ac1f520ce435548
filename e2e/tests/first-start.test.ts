// First start in a fresh profile: the main window ends on the sign-in screen, and the queue database
// has been created with its schema in the application data folder.

import assert from "node:assert/strict";
import { stat } from "node:fs/promises";
import { join } from "node:path";
import { test } from "node:test";
import { TEST_TIMEOUT_MS, scenario, serviceForFile } from "../lib/harness.ts";
import { columns, queryDb } from "../lib/queue-db.ts";

const service = serviceForFile();

// name, declared type, NOT NULL, default, primary key
const SEGMENTS = [
  ["id", "INTEGER", 0, null, 1],
  ["local_uuid", "TEXT", 0, null, 0],
  ["session_id", "TEXT", 1, null, 0],
  ["contract_id", "INTEGER", 1, null, 0],
  ["started_at", "TEXT", 1, null, 0],
  ["ended_at", "TEXT", 1, null, 0],
  ["duration_seconds", "INTEGER", 1, null, 0],
  ["keyboard_count", "INTEGER", 1, null, 0],
  ["mouse_count", "INTEGER", 1, null, 0],
  ["active_percent", "INTEGER", 1, null, 0],
  ["idle_seconds", "INTEGER", 1, null, 0],
  ["is_manual", "INTEGER", 1, "0", 0],
  ["is_low_activity", "INTEGER", 1, "0", 0],
  ["memo", "TEXT", 0, null, 0],
  ["attempts", "INTEGER", 1, "0", 0],
  ["last_attempt_at", "INTEGER", 0, null, 0],
  ["status", "TEXT", 1, "'pending'", 0],
  ["sha256", "TEXT", 0, null, 0],
];
const SCREENSHOTS = [
  ["id", "INTEGER", 0, null, 1],
  ["local_uuid", "TEXT", 0, null, 0],
  ["contract_id", "INTEGER", 1, null, 0],
  ["segment_local_uuid", "TEXT", 1, null, 0],
  ["captured_at", "TEXT", 1, null, 0],
  ["monitor_index", "INTEGER", 1, "0", 0],
  ["width", "INTEGER", 1, null, 0],
  ["height", "INTEGER", 1, null, 0],
  ["sha256", "TEXT", 1, null, 0],
  ["file_path", "TEXT", 1, null, 0],
  ["attempts", "INTEGER", 1, "0", 0],
  ["last_attempt_at", "INTEGER", 0, null, 0],
  ["status", "TEXT", 1, "'pending'", 0],
];

test("first start: the main window ends at /auth and queue.db holds its schema", { timeout: TEST_TIMEOUT_MS }, (t) =>
  scenario(t, service(), async (app) => {
    const tracker = await app.window("tracker");
    // "/" → /tracker → /auth, both as replacements: the window's history has its one first entry.
    await tracker.waitForRoute("/auth");
    assert.equal(await tracker.evaluate("location.origin + location.pathname"), "app://localhost/index.html");
    assert.equal(await tracker.evaluate("history.length"), 1);
    assert.deepEqual(await tracker.invoke("plugin:window|get_all_windows"), ["tracker"]);
    assert.equal(await tracker.localStorage("velkor-tracker-auth"), null, "a fresh profile holds no session");

    // The data folder follows XDG_DATA_HOME; the engine's profile inside it is the owner's alone.
    const db = app.queueDb;
    assert.equal(db, join(app.dataHome, "com.velkor.tracker.pro", "queue.db"));
    assert.ok((await stat(db)).isFile(), `${db} is missing`);
    assert.equal((await stat(join(app.appDataDir, "webview"))).mode & 0o777, 0o700);

    const asRows = (table: typeof SEGMENTS) => table.map(([name, type, notnull, dflt_value, pk]) => ({ name, type, notnull, dflt_value, pk }));
    assert.deepEqual(await columns(db, "segments"), asRows(SEGMENTS));
    assert.deepEqual(await columns(db, "screenshots"), asRows(SCREENSHOTS));
    assert.deepEqual(
      await queryDb(db, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
      [
        { name: "idx_screenshots_attempt", tbl_name: "screenshots" },
        { name: "idx_screenshots_status", tbl_name: "screenshots" },
        { name: "idx_segments_attempt", tbl_name: "segments" },
        { name: "idx_segments_status", tbl_name: "segments" },
      ],
    );
    // local_uuid is each table's upsert key.
    for (const table of ["segments", "screenshots"]) {
      const unique = await queryDb(
        db,
        `SELECT i.name AS col FROM pragma_index_list('${table}') AS l, pragma_index_info(l.name) AS i WHERE l."unique" = 1 AND l.origin = 'u'`,
      );
      assert.deepEqual(unique, [{ col: "local_uuid" }], table);
    }
    assert.deepEqual(await queryDb(db, "PRAGMA journal_mode"), [{ journal_mode: "wal" }]);
    assert.deepEqual(await queryDb(db, "SELECT (SELECT count(*) FROM segments) AS segments, (SELECT count(*) FROM screenshots) AS screenshots"), [
      { segments: 0, screenshots: 0 },
    ]);
  }),
);
