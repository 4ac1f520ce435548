// Reads the program's queue database with the sqlite3 command-line shell, as a separate process next
// to the running program (write-ahead-log mode lets both read).

import { execFile } from "node:child_process";
import { promisify } from "node:util";

const run = promisify(execFile);

// The rows of one query as objects keyed by column name.
export async function queryDb<T = Record<string, unknown>>(file: string, sql: string): Promise<T[]> {
  const { stdout } = await run("sqlite3", ["-bail", "-cmd", ".timeout 5000", "-json", file, sql], { maxBuffer: 16 * 1024 * 1024 });
  return stdout.trim() === "" ? [] : (JSON.parse(stdout) as T[]);
}

export interface ColumnInfo {
  name: string;
  type: string;
  notnull: number;
  dflt_value: string | null;
  pk: number;
}

export function columns(file: string, table: string): Promise<ColumnInfo[]> {
  return queryDb<ColumnInfo>(file, `SELECT name, type, "notnull", dflt_value, pk FROM pragma_table_info('${table}') ORDER BY cid`);
}
