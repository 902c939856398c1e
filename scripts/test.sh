#!/usr/bin/env bash
# Installs what is missing, builds every component under the dev and asan presets and runs every test;
# then the threaded parts under tsan, the fuzz targets with clang, and the front end's tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

# Every tracked C++ source is formatted by .clang-format (clang-format 14 of Debian bookworm).
git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format --dry-run --Werror

for preset in dev asan; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

# The concurrency kit, the download manager, the update service and commands, the session manager, and the command
# layer's gate, shutdown and event forwarders (with the headless runner built under it too) run once more
# under ThreadSanitizer.
cmake --preset tsan
cmake --build --preset tsan --target launcher-runtime-tests launcher-queue-tests launcher-downloads-tests \
  launcher-desktop-updates-tests launcher-sessions-tests launcher-desktop-lib-tests launcher-desktop-commands-tests
ctest --preset tsan -R '^(BlockingPool|Broadcast|Channel|FairRwLock|JobControl|Oneshot|StopSignal|Watch|ManagerTest|RunnerTest|MirrorRunnerTest|SettlementTest|StreamDigest|UpdateService|UpdateCommands|UpdateRaceTest|SessionManagerTest|SupervisorTest|SessionLog|ShutdownTest|ForwardEvents|HeadlessShutdown)\.'

# The fuzz targets must keep building (clang with libc++); they are run by hand, not here.
cmake --preset fuzz
cmake --build --preset fuzz
# The fuzz targets over the core's libraries (clang with libstdc++): only they and what they link.
cmake --preset fuzz-core
cmake --build --preset fuzz-core

# The page's tests also check the record goldens that the dev preset's C++ record tests wrote.
if [ -f frontend/package.json ]; then
  (cd frontend && LAUNCHER_RECORD_GOLDENS="$root/build/dev/record-goldens" npm test)
fi
