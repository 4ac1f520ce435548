#!/usr/bin/env bash
# Runs the end-to-end files one after another (the program's web base is one fixed port), inside the
# private desktop session; when not already inside one, starts it first.
#   ./run-tests.sh [test files...]      (default: every tests/*.test.ts)
set -euo pipefail
cd "$(dirname "$0")"
if [ -z "${VELKOR_TEST_SESSION:-}" ]; then
  exec ../tests/support/session.sh "$0" "$@"
fi
if [ $# -eq 0 ]; then
  set -- tests/*.test.ts
fi
exec node --import tsx --test --test-concurrency=1 "$@"
