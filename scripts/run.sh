#!/usr/bin/env bash
# The main job: builds the system and shows it working on this machine.
set -euo pipefail
MORV_TOP=$(cd "$(dirname "$0")/.." && pwd)
cd "$MORV_TOP"
. scripts/lib/common.sh
install_packages
say "build"
configure_build build/default
ninja -C build/default -j "$(jobs_count)"
say "the cluster programs are not built yet; the build and its tests are: bash scripts/test.sh"
