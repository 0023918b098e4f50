#!/usr/bin/env bash
# The benchmark report: builds the benchmarks in Release, runs every one of
# them at the sizes its targets name, collects the RESULT lines they print
# and shows one table: benchmark, operation, size, median and spread over
# the repeated runs, rate, peak memory, threads of the resource manager,
# the target and whether it is met. A figure a benchmark did not print
# shows as "missing".
#
#   bash bench/report.sh            every benchmark, full repetitions (7 to 10 minutes here)
#   bash bench/report.sh --quick    fewer repetitions (about 4 minutes)
#   bash bench/report.sh --only mvrstatus_bench,cluster_bench
#
# MORV_BUILD_DIR chooses the build directory (default build/release). Each
# benchmark's own output and the collected lines stay in <build>/bench-report/.
# Exits 1 when a benchmark failed or could not be built, 0 otherwise
# (missed targets are in the table, not the exit status).
set -uo pipefail
MORV_TOP=$(cd "$(dirname "$0")/.." && pwd)
cd "$MORV_TOP" || exit 1
. scripts/lib/common.sh

quick=0
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; shift ;;
    --only) only=${2:-}; shift 2 ;;
    -h | --help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "usage: $0 [--quick] [--only bench,bench]" >&2; exit 2 ;;
  esac
done
case "$only" in *[!A-Za-z0-9_,]*) echo "report.sh: --only takes benchmark names" >&2; exit 2 ;; esac

BUILD=${MORV_BUILD_DIR:-build/release}
case "$BUILD" in /*) ;; *) BUILD="$MORV_TOP/$BUILD" ;; esac
OUT="$BUILD/bench-report"

# Repetitions: the full report and the quick one.
if [ "$quick" = 1 ]; then
  runs=2; listener_runs=1; cluster_runs=1
else
  runs=5; listener_runs=3; cluster_runs=3
fi

# The benchmarks, in the order of the table, with their arguments.
bench_args() {
  case "$1" in
    machine_queue_bench) echo "--runs $runs 10000 10" ;;
    listener_bench) echo "--runs $listener_runs 20000 32" ;;
    collector_startd_bench) echo "" ;;
    query_bench) echo "" ;;
    mvrstatus_bench) echo "--runs $runs 1000 10000 50000" ;;
    mvrqueue_bench) echo "--runs $runs" ;;
    mvrqueue_daemon_bench) echo "--runs $runs 10000 100000" ;;
    cluster_bench) echo "--machines 10000 --runs $cluster_runs" ;;
    regmgr_heartbeat_bench | regmgr_forward_bench | power_bench) echo "" ;;
    master_bench) if [ "$quick" = 1 ]; then echo "--runs $runs --idle 10 100"; else echo "--runs $runs 100"; fi ;;
    failover_bench) echo "--runs $runs 100 1000" ;;
    config_segment_bench) echo "--runs $runs 10000 50000" ;;
    config_read_bench) echo "--runs $runs 1000 10000 50000" ;;
    peer_bench) if [ "$quick" = 1 ]; then echo "--runs 3 1000 10000"; else echo "--runs 7 1000 10000 50000"; fi ;;
  esac
}
ALL=(machine_queue_bench listener_bench collector_startd_bench query_bench mvrstatus_bench mvrqueue_bench
  mvrqueue_daemon_bench cluster_bench master_bench failover_bench config_segment_bench config_read_bench
  regmgr_heartbeat_bench regmgr_forward_bench power_bench peer_bench)
if [ -n "$only" ]; then
  IFS=, read -r -a BENCHES <<<"$only"
else
  BENCHES=("${ALL[@]}")
fi

# The peer side by side (peer_bench) needs the peer's Debian packages
# slurmctld and slurm-client, and root to run its controller; the report
# installs nothing: without them the benchmark is left out, with a note.
peer_note=""
if ! { [ -x /usr/sbin/slurmctld ] && command -v scontrol >/dev/null && command -v squeue >/dev/null &&
  command -v sbatch >/dev/null; }; then
  peer_note="the peer is not installed (Debian packages slurmctld and slurm-client): no side-by-side figures"
elif [ "$(id -u)" != 0 ]; then
  peer_note="the peer's controller runs as root: no side-by-side figures when not root"
fi
if [ -n "$peer_note" ]; then
  kept=()
  for b in "${BENCHES[@]}"; do [ "$b" = peer_bench ] || kept+=("$b"); done
  BENCHES=("${kept[@]}")
fi

# Targets, and the figures the report expects whether or not they have one:
# benchmark; operation (an extended regular expression, matched without
# regard to case); size (* for any); figure (median, rate, peak, threads, or
# slowdown=<operation>: how much lower the rate is than that operation's at
# the same size, in per cent; ratio=, peakratio=, rateratio=<operation>: the
# median, peak or rate over that operation's at the same size, the peer's
# row for the side-by-side figures); test (<, <=, >, >=, or - for none);
# limit (ms, per second, MB, threads, per cent or a ratio).
TARGETS=$(cat <<'EOF'
machine_queue_bench;^machine queues local;10000;rate;-;-
machine_queue_bench;^machine queues network;10000;rate;-;-
listener_bench;^listener connection per transaction$;*;rate;-;-
collector_startd_bench;update.* applied$;1000;rate;>=;50000
collector_startd_bench;update.* applied$;10000;rate;>=;50000
collector_startd_bench;update.* latency$;1000;median;<;100
collector_startd_bench;update.* latency$;10000;median;<;100
query_bench;reply bytes, 1000 machines;*;median;-;-
query_bench;reply bytes, 10000 machines;*;median;-;-
query_bench;reply bytes, 50000 machines;*;median;-;-
query_bench;in (the )?daemon;1000;median;-;-
query_bench;in (the )?daemon;10000;median;-;-
query_bench;in (the )?daemon;50000;median;-;-
query_bench;end.to.end;1000;median;-;-
query_bench;end.to.end;10000;median;<;100
query_bench;end.to.end;50000;median;<;300
query_bench;updates.*1 query/s;1000;slowdown=updates.*no query;<=;10
query_bench;updates.*1 query/s;10000;slowdown=updates.*no query;<=;10
query_bench;updates.*1 query/s;50000;slowdown=updates.*no query;<=;10
mvrstatus_bench;^mvrstatus -L machine$;1000;median;-;-
mvrstatus_bench;^mvrstatus -L machine$;10000;median;<;70
mvrstatus_bench;^mvrstatus -L machine$;50000;median;<;350
mvrstatus_bench;^mvrstatus -l$;*;median;-;-
mvrstatus_bench;^mvrstatus -f$;*;median;-;-
mvrstatus_bench;^resmgr first reports applied$;*;threads;<;64
mvrqueue_bench;^mvrqueue \(standard\)$;10000;median;-;-
mvrqueue_bench;^mvrqueue \(standard\)$;100000;median;<;1000
mvrqueue_bench;^mvrqueue -l$;10000;median;-;-
mvrqueue_bench;^mvrqueue -l$;100000;median;-;-
mvrqueue_daemon_bench;^mvrqueue process \(standard\)$;10000;median;-;-
mvrqueue_daemon_bench;^mvrqueue process \(standard\)$;100000;median;<;1000
mvrqueue_daemon_bench;^mvrqueue process -l$;10000;median;-;-
mvrqueue_daemon_bench;^mvrqueue process -l$;100000;median;-;-
mvrqueue_daemon_bench;^resmgr jobs queued$;*;threads;<;64
cluster_bench;^startd first updates applied$;10000;rate;-;-
cluster_bench;^resmgr peak memory$;10000;peak;<;30
cluster_bench;^resmgr threads$;10000;threads;<;64
master_bench;^masters started$;100;median;<;3000
master_bench;^masters stopped$;100;median;<;3000
master_bench;^master idle CPU;*;median;<;60
config_segment_bench;^segment load from the files$;*;median;-;-
config_segment_bench;^segment load from SQLite$;*;median;-;-
config_segment_bench;^configuration read from the segment$;*;median;-;-
config_segment_bench;^lookups, configuration read from the segment$;*;slowdown=lookups, configuration read from the files;<=;10
config_read_bench;^config read \(cpu\)$;*;median;-;-
config_read_bench;^config read, fresh process \(cpu\)$;1000;median;-;-
config_read_bench;^config read, fresh process \(cpu\)$;10000;median;<=;8
config_read_bench;^config read, fresh process \(cpu\)$;50000;median;-;-
config_read_bench;^config cluster model, fresh process \(cpu\)$;*;median;-;-
mvrstatus_bench;^mvrstatus -L machine$;50000;peak;<=;48.8
peer_bench;^mvrstatus -L machine$;*;ratio=^peer scontrol show nodes$;<=;0.5
peer_bench;^mvrstatus \(cluster summary\)$;*;ratio=^peer scontrol show nodes, again$;<=;0.2
peer_bench;^resmgr resident memory idle$;*;peakratio=^peer slurmctld resident memory$;<=;0.8
peer_bench;^mvrqueue \(standard\)$;100000;ratio=^peer squeue -r$;<=;0.8
peer_bench;^peer ;*;median;-;-
collector_startd_bench;^startd updates applied, 16 senders$;*;rateratio=^loopback limit, 16 senders$;>=;0.9
EOF
)
# The daemon's update path and memory: one new connection a request at 0.9
# of the loopback limit or better (a slowdown of at most 10%), several
# updates a connection at 50,000 a second, and the resident memory at rest
# after every machine reported at 0.8 of the peer's figures in the issue's
# measurement (26 MB at 10,000 machines, 104 MB at 50,000).
TARGETS+=$'\n'$(cat <<'EOF'
collector_startd_bench;^startd update \(20\) loopback limit$;*;rate;-;-
collector_startd_bench;^startd update \(20\) applied$;*;slowdown=^startd update \(20\) loopback limit$;<=;10
collector_startd_bench;^startd update \(20\) batched applied$;10000;rate;>=;50000
mvrstatus_bench;^resmgr resident idle after first reports$;1000;peak;-;-
mvrstatus_bench;^resmgr resident idle after first reports$;10000;peak;<=;21
mvrstatus_bench;^resmgr resident idle after first reports$;50000;peak;<=;83
EOF
)

mkdir -p "$OUT" || exit 1
rm -f "$OUT"/*.txt "$OUT/results.tsv"
: >"$OUT/results.tsv"
: >"$OUT/status.tsv"

say "configure $BUILD (Release)"
if ! cmake -S "$MORV_TOP" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$OUT/configure.log" 2>&1; then
  tail -20 "$OUT/configure.log" >&2
  echo "report.sh: cmake could not configure $BUILD" >&2
  exit 1
fi
say "build ${BENCHES[*]} (log: $OUT/build.log)"
# -k 0: a benchmark that does not build is reported, the others still run.
ninja -C "$BUILD" -k 0 -j "$(jobs_count)" "${BENCHES[@]}" >"$OUT/build.log" 2>&1 ||
  grep -E '^FAILED|error:' "$OUT/build.log" | head -10 >&2

status=0
for b in "${BENCHES[@]}"; do
  exe=$(find "$BUILD/bench" -type f -name "$b" -perm -u+x 2>/dev/null | head -1)
  if [ -z "$exe" ]; then
    say "$b: not built"
    printf '%s\tnot built\n' "$b" >>"$OUT/status.tsv"
    status=1
    continue
  fi
  read -r -a args <<<"$(bench_args "$b")"
  say "$b ${args[*]}"
  start=$(date +%s)
  # A benchmark that hangs is stopped after 20 minutes; its figures are then missing.
  timeout --kill-after=30 1200 "$exe" "${args[@]}" >"$OUT/$b.txt" 2>"$OUT/$b.err"
  rc=$?
  grep -v '^RESULT' "$OUT/$b.txt" | sed 's/^/    /'
  grep '^RESULT' "$OUT/$b.txt" | cut -f2- | sed "s/^/$b\t/" >>"$OUT/results.tsv"
  if [ $rc -ne 0 ]; then
    say "$b exited with status $rc (errors: $OUT/$b.err)"
    tail -5 "$OUT/$b.err" | sed 's/^/    /' >&2
    printf '%s\texit %s\n' "$b" "$rc" >>"$OUT/status.tsv"
    status=1
  else
    printf '%s\tok, %ss\n' "$b" "$(($(date +%s) - start))" >>"$OUT/status.tsv"
  fi
done

echo
mode="full: $runs runs, $listener_runs of listener_bench, $cluster_runs of cluster_bench"
[ "$quick" = 1 ] && mode="quick: $runs runs, $listener_runs of listener_bench, $cluster_runs of cluster_bench"
say "the report ($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "$mode; spread = slowest run minus fastest)"
[ -n "$peer_note" ] && say "note: $peer_note"
printf '%s\n' "$TARGETS" >"$OUT/targets.txt"
printf '%s\n' "${BENCHES[@]}" >"$OUT/order.txt"
awk -F'\t' -v order="$OUT/order.txt" -v targets="$OUT/targets.txt" -f "$MORV_TOP/bench/report_table.awk" \
  "$OUT/results.tsv" | tee "$OUT/report.txt"
echo
say "benchmarks:"
sed 's/\t/: /; s/^/    /' "$OUT/status.tsv"
exit $status
