#!/usr/bin/env bash
# Runs every test: the C++ units (CTest) and the JavaScript API (node --test).
# The JavaScript tests run once per browser of KESTRUNE_TEST_BROWSERS, a comma
# list (unset: chromium,firefox); with CI set, a listed browser that is missing
# fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4

status=0
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
node --test --test-concurrency="$jobs" node/test/ || status=1
exit $status
