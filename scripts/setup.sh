#!/usr/bin/env bash
# Installs what building and running the daemon needs (scripts/packages/daemon.txt), then builds
# the daemon alone into build/ and says where it is. The tests, benchmarks and fuzz targets, and
# the packages only they need, come with scripts/test.sh. Safe to run again: apt is not asked
# when every package is there, and the build is incremental.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

"$here/scripts/packages/install.sh" daemon

if [ ! -f "$here/build/CMakeCache.txt" ]; then
  # Without the tests, whose packages scripts/test.sh installs (it then turns them on here).
  cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLANE_TESTS=OFF
fi
cmake --build "$here/build" --target quillane-remote-companion

cat <<EOF

The daemon is built: $here/build/quillane-remote-companion
Next:
  $here/build/quillane-remote-companion status      # what this computer offers a phone
  $here/build/quillane-remote-companion pair-init   # pair your phone
  $here/build/quillane-remote-companion help        # every command word
Tests, benchmarks and fuzz targets: scripts/test.sh (installs their packages and builds them
the first time).
EOF
