#!/usr/bin/env bash
# Installs what is missing, builds every component under the dev and asan presets and runs every test;
# then the threaded parts under tsan, the fuzz targets with clang, and the front end's tests.
#
# Tests that read the RAR samples beside the repository (../shared/fixtures/rar) skip where they are
# missing, and the skipped tests are listed at the end with their reasons; --require-rar-samples (CI)
# makes those skips failures.
#
# The tests run with their temporary directory (TMPDIR) in build/test-tmp; the run fails when they leave
# anything there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

case "${1:-}" in
  --require-rar-samples) export LAUNCHER_REQUIRE_RAR_SAMPLES=1 ;;
  "") ;;
  *) echo "usage: $0 [--require-rar-samples]" >&2; exit 2 ;;
esac

skipped=$(mktemp)
trap 'rm -f "$skipped"' EXIT
# The tests' temporary directory (TMPDIR), emptied now; whatever a test leaves in it fails the run at the
# end. X servers keep their own lock files in /tmp itself, outside it.
test_tmp=$root/build/test-tmp
if [ -d "$test_tmp" ]; then chmod -R u+rwX "$test_tmp" && rm -rf "$test_tmp"; fi
mkdir -p "$test_tmp"
# Runs ctest and keeps each skipped test's name and reason (the line after the skip in its output).
run_ctest() {
  TMPDIR=$test_tmp ctest "$@"
  local log=build/$2/Testing/Temporary/LastTest.log
  awk -v preset="$2" '/^[0-9]+\/[0-9]+ Test: /{name=$3} /: Skipped$/{getline why; print preset ": " name ": " why}' \
    "$log" >>"$skipped"
}

bash scripts/install-deps.sh

# Every tracked C++ source is formatted by .clang-format (clang-format 14 of Debian bookworm).
git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format --dry-run --Werror

for preset in dev asan; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  run_ctest --preset "$preset"
done

# The concurrency kit, the download manager, the update service and commands, the session manager (also through
# the real Wine), and the command layer's gate, shutdown, event forwarders and thread starts that fail (with the
# headless runner built under it too) run once more under ThreadSanitizer.
cmake --preset tsan
cmake --build --preset tsan --target launcher-runtime-tests launcher-queue-tests launcher-downloads-tests \
  launcher-desktop-app-tests launcher-desktop-updates-tests launcher-sessions-tests launcher-desktop-state-tests launcher-desktop-commands-tests
run_ctest --preset tsan -R '^(BlockingPool|Broadcast|Channel|FairRwLock|JobControl|Oneshot|StopSignal|Watch|ManagerTest|RequestTest|RunnerTest|MirrorRunnerTest|SettlementTest|StreamDigest|UpdateService|UpdateOperations|UpdaterPluginCommands|PluginRegistry|UpdateRaceTest|SessionManagerTest|WineSessionTest|SupervisorTest|SessionLog|ShutdownTest|ForwardEvents|HeadlessShutdown|ThreadStart|ThreadStartFailures)\.'

# The fuzz targets must keep building (clang with libc++); they are run by hand, not here.
cmake --preset fuzz
cmake --build --preset fuzz
# The fuzz targets over the core's libraries (clang with libstdc++): only they and what they link.
cmake --preset fuzz-core
cmake --build --preset fuzz-core

# The page's tests also check the record goldens that the dev preset's C++ record tests wrote, and send
# every command wrapper's call to the dev preset's headless runner.
if [ -f frontend/package.json ]; then
  (cd frontend && TMPDIR=$test_tmp LAUNCHER_RECORD_GOLDENS="$root/build/dev/record-goldens" \
    LAUNCHER_HEADLESS="$root/build/dev/tools/launcher-headless/launcher-headless" npm test)
fi

if [ -s "$skipped" ]; then
  echo "Skipped tests, $(wc -l <"$skipped") runs (preset: test: reason):"
  sed 's/^/  /' "$skipped"
fi

bash scripts/check-test-tmp.sh "$test_tmp"
