#!/usr/bin/env bash
# Runs every benchmark of bench/ at the sizes it names and prints their
# tables, the resource manager under a simulated cluster last (the table of
# doc/performance.md), then the whole-daemon targets: peak memory under
# 30 MB and fewer than 64 threads at 10,000 machines.
#
#   bash bench/cluster_sim/run_benchmarks.sh [--runs R] [--machines N]
#
# MORV_BUILD_DIR chooses the build (default build/default).
set -euo pipefail
MORV_TOP=$(cd "$(dirname "$0")/../.." && pwd)
cd "$MORV_TOP"
. scripts/lib/common.sh

runs=3
machines=10000
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --machines) machines=$2; shift 2 ;;
    *) echo "usage: $0 [--runs R] [--machines N]" >&2; exit 2 ;;
  esac
done
for v in "$runs" "$machines"; do
  case "$v" in '' | *[!0-9]*) echo "run_benchmarks.sh: --runs and --machines take numbers" >&2; exit 2 ;; esac
done

BUILD=${MORV_BUILD_DIR:-build/default}
case "$BUILD" in /*) ;; *) BUILD="$MORV_TOP/$BUILD" ;; esac

# Every benchmark program bench/ declares, wherever it lives below it.
mapfile -t benches < <(grep -rhoE 'add_executable\(([A-Za-z0-9_]+_bench)\b' bench --include=CMakeLists.txt |
  sed 's/add_executable(//' | sort -u)
say "benchmarks: ${benches[*]}"
configure_build "$BUILD"
say "build (log: $BUILD/bench-build.log)"
if ! ninja -C "$BUILD" -j "$(jobs_count)" "${benches[@]}" >"$BUILD/bench-build.log" 2>&1; then
  grep -E 'error|FAILED' "$BUILD/bench-build.log" | head -20 >&2 || true
  echo "run_benchmarks.sh: the build failed" >&2
  exit 1
fi

status=0
for b in "${benches[@]}"; do
  [ "$b" = cluster_bench ] && continue
  exe=$(find "$BUILD/bench" -type f -name "$b" -perm -u+x | head -1)
  say "$b"
  "$exe" || { echo "run_benchmarks.sh: $b failed" >&2; status=1; }
  echo
done

exe=$(find "$BUILD/bench" -type f -name cluster_bench -perm -u+x | head -1)
say "cluster_bench: the resource manager with $machines simulated machines, $runs runs"
out=$("$exe" --machines "$machines" --runs "$runs") || { echo "run_benchmarks.sh: cluster_bench failed" >&2; exit 1; }
printf '%s\n' "$out"
peak=$(printf '%s\n' "$out" | awk 'NR > 1 { print $(NF - 1); exit }')
threads=$(printf '%s\n' "$out" | awk 'NR > 1 { print $NF; exit }')
echo
say "targets at $machines machines: peak memory $peak MB (target < 30), threads $threads (target < 64)"
awk -v p="$peak" 'BEGIN { exit !(p < 30) }' || { say "  peak memory target missed"; status=1; }
[ "$threads" -lt 64 ] || { say "  thread target missed"; status=1; }
exit $status
