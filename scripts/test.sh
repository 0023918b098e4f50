#!/usr/bin/env bash
# Builds everything and runs every test: the whole suite once, the unit tests
# and the integration_asan tests (the commands and the daemon as programs)
# again under AddressSanitizer and UndefinedBehaviorSanitizer, the lock and
# thread tests and the resource manager's under ThreadSanitizer, the
# resource manager's lock annotations under clang's -Wthread-safety, and
# each fuzzer for a bounded time.
# Works on a fresh Debian 12 machine as root. Set MORV_QUICK=1 to run only
# the first pass.
set -euo pipefail
MORV_TOP=$(cd "$(dirname "$0")/.." && pwd)
cd "$MORV_TOP"
. scripts/lib/common.sh
# Each step shows when it began, so a slow run shows where its time went.
say() { printf '==> [%4d s] %s\n' "$SECONDS" "$*"; }

install_packages
if [ -f scripts/lib/postgres.sh ]; then
  . scripts/lib/postgres.sh
  start_test_postgres
fi

J=$(jobs_count)
status=0

say "build: default"
configure_build build/default
ninja -C build/default -j "$J"
say "tests: everything"
ctest --test-dir build/default -j "$J" --output-on-failure --timeout 300 || status=1

if [ "${MORV_QUICK:-0}" != 1 ]; then
  say "build: address and undefined-behaviour sanitizers"
  configure_build build/asan -DMORV_SANITIZE=address,undefined
  ninja -C build/asan -j "$J"
  say "tests: unit tests, and the programs of the integration_asan tests, under the sanitizers"
  # The programs run several times slower here: the tests' waits are
  # bounded that much longer (a wait still ends when its condition holds).
  MORV_TEST_TIME_FACTOR=${MORV_TEST_TIME_FACTOR:-3} \
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions="$MORV_TOP/scripts/lib/lsan.supp" \
    ctest --test-dir build/asan -j "$J" -L 'unit|asan' --output-on-failure --timeout 300 || status=1

  say "build: thread sanitizer"
  configure_build build/tsan -DMORV_SANITIZE=thread
  ninja -C build/tsan -j "$J"
  if ctest --test-dir build/tsan -N -L tsan | grep -q 'Total Tests: [1-9]'; then
    say "tests: lock and thread tests under the thread sanitizer"
    MORV_TEST_TIME_FACTOR=${MORV_TEST_TIME_FACTOR:-5} TSAN_OPTIONS=halt_on_error=1 \
      ctest --test-dir build/tsan -j "$J" -L tsan --output-on-failure --timeout 300 || status=1
  fi

  say "build: lock annotations of the resource manager and the region manager (clang -Wthread-safety)"
  CC=clang CXX=clang++ CXXFLAGS=-Werror=thread-safety \
    configure_build build/locks -DMORV_THREAD_SAFETY=ON
  ninja -C build/locks -j "$J" \
    $(ninja -C build/locks -t targets all |
      grep -oE '(resmgr/CMakeFiles/morv_resmgr|regmgr/CMakeFiles/morv_regmgr)\.dir/[a-z_]*\.cc\.o' | sort -u) ||
    status=1

  say "build: fuzzers"
  CC=clang CXX=clang++ CXXFLAGS=-fsanitize=fuzzer-no-link CFLAGS=-fsanitize=fuzzer-no-link \
    configure_build build/fuzz -DMORV_FUZZ=ON -DMORV_SANITIZE=address,undefined
  fuzzers=$(cat build/fuzz/fuzzers.txt)
  if [ -n "$fuzzers" ]; then
    ninja -C build/fuzz -j "$J" ${fuzzers//;/ }
    # The fuzzers run side by side: each is bounded by its own time, and
    # run one after another they were a quarter of the whole run.
    pids=()
    for f in ${fuzzers//;/ }; do
      exe=$(find build/fuzz -type f -name "$f" -perm -u+x | head -1)
      corpus=build/fuzz/corpus/$f
      mkdir -p "$corpus"
      say "fuzz: $f for ${MORV_FUZZ_SECONDS:-60} s"
      "$exe" -max_total_time="${MORV_FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=2048 \
        "$corpus" >"build/fuzz/$f.log" 2>&1 &
      pids+=("$!:$f")
    done
    for p in "${pids[@]}"; do
      if ! wait "${p%%:*}"; then
        f=${p#*:}
        say "fuzz: $f failed"
        tail -40 "build/fuzz/$f.log"
        status=1
      fi
    done
  fi
fi

if [ $status -ne 0 ]; then
  say "FAILED"
else
  say "all tests passed"
fi
exit $status
