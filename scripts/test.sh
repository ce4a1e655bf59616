#!/usr/bin/env bash
# Runs every test: the C++ units (CTest) and the JavaScript API (node --test).
# The JavaScript tests run once per browser of KESTRUNE_TEST_BROWSERS, a comma
# list (unset: chromium,firefox); with CI set, a listed browser that is missing
# fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."

# Four at once, on two cores as well: most of a browser test is waiting for the
# browser, and on two cores four at once took the C++ tests from 24 to under
# 10 minutes.
jobs=4

# A test file that has not ended after 20 minutes (the longest takes a few on
# two cores) fails by name, and the run goes on: a hang, or a file whose process
# stays alive after its tests, shows as that file's failure.
file_timeout_ms=1200000

status=0
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
node --test --test-concurrency="$jobs" --test-timeout="$file_timeout_ms" node/test/ || status=1
exit $status
