#!/usr/bin/env bash
# Runs the end-to-end files side by side, each scenario in a network namespace and desktop session of
# its own (lib/runner.ts; one after another where no namespace can be made).
#   ./run-tests.sh [test files...]      (default: every tests/*.test.ts)
set -euo pipefail
cd "$(dirname "$0")"
exec node --import tsx lib/runner.ts "$@"
