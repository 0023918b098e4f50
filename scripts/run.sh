#!/usr/bin/env bash
# The main job: installs what is missing, builds, and starts a small cluster
# on this machine the way an administrator would: one Morv_master per
# manager host (each on the address of its machine), which starts the
# resource manager, with the configuration files and a SQLite data source in
# a working directory of its own; as root, each region manager host gets a
# master of its own too (on its machine's address), which starts the real
# region manager; the cluster simulator plays a few hundred machines in
# several groups and two regions (their startds, which report to their
# region manager, and schedds; without root it plays the region managers
# as well), whose schedds submit jobs.
# Shows the cluster with mvrstatus and mvrqueue; as root, has an
# administrator ask the manager host's master with mvrctl to dump the logs
# of its daemons (the resource manager answers); then stops everything it
# started.
#
#   bash scripts/run.sh            build, start, show, stop
#   bash scripts/run.sh --keep     also kill -9 the resource manager, show the
#                                  master start it again, and leave the
#                                  cluster running
#   bash scripts/run.sh --stop     stop a cluster left running
#
# Settings (environment): MORV_DEMO_DIR (default /var/tmp/morv-demo),
# MORV_DEMO_MACHINES (300), MORV_DEMO_GROUPS (6), MORV_DEMO_SCHEDDS (4),
# MORV_DEMO_PORT (19618; the master port is 2 below it, the schedds' 13 below,
# the region managers' 62 above),
# MORV_BUILD_DIR (build/default).
# A second run stops what a kept run left and starts afresh in the same
# directory.
set -euo pipefail
MORV_TOP=$(cd "$(dirname "$0")/.." && pwd)
cd "$MORV_TOP"
. scripts/lib/common.sh

DEMO=${MORV_DEMO_DIR:-/var/tmp/morv-demo}
MACHINES=${MORV_DEMO_MACHINES:-300}
GROUPS_N=${MORV_DEMO_GROUPS:-6}
SCHEDDS=${MORV_DEMO_SCHEDDS:-4}
REGIONS=2
PORT=${MORV_DEMO_PORT:-19618}
MASTER_PORT=$((PORT - 2))
SCHEDD_PORT=$((PORT - 13))
BUILD=${MORV_BUILD_DIR:-build/default}
case "$BUILD" in /*) ;; *) BUILD="$MORV_TOP/$BUILD" ;; esac
DSN=morv_demo

RESMGR="$BUILD/resmgr/Morv_resource_mgr"
REGMGR="$BUILD/regmgr/Morv_region_mgr"
STANDINS="$BUILD/testing/master"
MASTER="$BUILD/master/Morv_master"
SIM="$BUILD/bench/cluster_sim/cluster_sim"
MVRSTATUS="$BUILD/commands/mvrstatus/mvrstatus"
MVRQUEUE="$BUILD/commands/mvrqueue/mvrqueue"
MVRCTL="$BUILD/commands/mvrctl/mvrctl"

fail() {
  printf 'run.sh: FAILED: %s\n' "$*" >&2
  exit 1
}

keep=0
with_munge=0
stop_only=0
for a in "$@"; do
  case "$a" in
    --keep) keep=1 ;;
    --stop) stop_only=1 ;;
    -h | --help)
      sed -n '2,29p' "$0"
      exit 0
      ;;
    *) fail "unknown option $a (try --help)" ;;
  esac
done

case "$DEMO" in
  /*) ;;
  *) fail "MORV_DEMO_DIR must be an absolute path" ;;
esac
case "$DEMO" in
  *[!A-Za-z0-9/._-]*) fail "MORV_DEMO_DIR may hold only letters, digits and / . _ -" ;;
esac
for v in "$MACHINES" "$GROUPS_N" "$SCHEDDS" "$PORT"; do
  case "$v" in '' | *[!0-9]*) fail "the MORV_DEMO_* sizes and the port must be numbers" ;; esac
done

# The pid in file $1, when that process is still the program named $2.
live_pid() {
  local f=$1 name=$2 pid
  [ -f "$f" ] || return 1
  pid=$(cat "$f" 2>/dev/null) || return 1
  case "$pid" in '' | *[!0-9]*) return 1 ;; esac
  [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" | head -1 | grep -q "$name\$" || return 1
  echo "$pid"
}

# Stops the process of pid file $1 (program $2): SIGTERM, then SIGKILL
# after 20 seconds.
stop_pid() {
  local f=$1 name=$2 pid i
  if pid=$(live_pid "$f" "$name"); then
    say "stopping $name (pid $pid)"
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 1 200); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      say "$name did not end in 20 seconds; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$f"
}

# The manager hosts: the machines of the resource manager list, each run
# by a master of its own (pid file master.<host>.pid).
manager_hosts() {
  sed -n 's/^RESOURCE_MGR_LIST *= *//p' "$DEMO/Morv_config" 2>/dev/null | head -1
}

# --- region managers ---------------------------------------------------------
# The region manager hosts: the first machine of each region's manager
# list. As root each gets a master of its own (pid file master.<host>.pid)
# with a configuration of its own in hosts/<host>/: the cluster's, with its
# own log, spool and communication folders (every master and daemon of a
# host writes its logs and sockets there), and stand-ins for the startd,
# schedd and starter the simulator plays.
region_hosts() {
  sed -n 's/^ *region_mgr_list *= *\([^ ]*\).*/\1/p' "$DEMO/Morv_admin" 2>/dev/null | sort -u
}

# Writes hosts/$1/ for region manager host $1.
region_host_config() {
  local host=$1 dir="$DEMO/hosts/$1"
  mkdir -p "$dir/log" "$dir/spool" "$dir/comm" "$dir/standins" && chmod 1777 "$dir/comm" || return 1
  sed -e "s|^LOG = .*|LOG = $dir/log|" -e "s|^SPOOL = .*|SPOOL = $dir/spool|" -e "s|^COMM = .*|COMM = $dir/comm|" \
    -e "s|^ADMIN_FILE = .*|ADMIN_FILE = $DEMO/Morv_admin|" "$DEMO/Morv_config" >"$dir/Morv_config" || return 1
  printf 'STARTD = %s/Morv_startd\nSCHEDD = %s/Morv_schedd\nSTARTER = %s/Morv_starter\n' \
    "$STANDINS" "$STANDINS" "$STANDINS" >>"$dir/Morv_config"
  sed "s|^MorvConfig = .*|MorvConfig = $dir/Morv_config|" "$DEMO/Morv.cfg" >"$dir/Morv.cfg"
}

# Starts the master of region manager host $1 and waits until its region
# manager serves and the resource manager has taken its registration.
start_region_master() {
  local host=$1 dir="$DEMO/hosts/$1" pid
  say "start the master of region manager host $host (log: $dir/log/MasterLog)"
  MORV_MACHINE=$host MORV_MASTER_CONFIG="$dir/Morv.cfg" MORV_STANDIN_DIR="$dir/standins" \
    nohup "$MASTER" -f >"$dir/log/master.stderr" 2>&1 </dev/null &
  echo $! >"$DEMO/master.$host.pid"
  pid=$(cat "$DEMO/master.$host.pid")
  if ! wait_for_text "$dir/log/MasterLog" "Serving on port" 30 "$pid" ||
    ! wait_for_text "$dir/log/RegionMgrLog" "Serving region" 30 "$pid"; then
    tail -20 "$dir/log/MasterLog" "$dir/log/RegionMgrLog" "$dir/log/master.stderr" >&2 2>/dev/null || true
    fail "the region manager of $host did not start (logs in $dir/log)"
  fi
  wait_for_text "$DEMO/log/ResourceMgrLog" "active region manager $host is now UP" 30 "$pid" ||
    fail "the resource manager did not take the registration of $host (logs in $dir/log, $DEMO/log)"
  grep -F "Serving region" "$dir/log/RegionMgrLog" | tail -1 | sed 's/^/    /'
}
# Waits up to $4 seconds for file $1 to hold text $2 at least $3 times
# while process $5 lives.
wait_for_text_count() {
  local file=$1 text=$2 n=$3 secs=$4 pid=$5 i c
  for i in $(seq 1 $((secs * 10))); do
    c=$(grep -cF -- "$text" "$file" 2>/dev/null || true)
    [ "${c:-0}" -ge "$n" ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# --- end of region managers ----------------------------------------------------

stop_cluster() {
  stop_pid "$DEMO/cluster_sim.pid" cluster_sim
  local f
  # A master stops its daemons before it ends.
  for f in "$DEMO"/master.*.pid; do
    [ -e "$f" ] && stop_pid "$f" Morv_master
  done
  stop_pid "$DEMO/resmgr.pid" Morv_resource_mgr
  stop_pid "$DEMO/munged.pid" munged
  remove_config_segment
}

# --- the configuration segment -----------------------------------------------
# As root, the configurator loads the demo's configuration into a
# shared-memory segment of a key of the demo's own (MorvConfigShmKey, from
# the port), before the masters start; every program then reads its
# configuration from there. The segment and its semaphore set go at --stop
# and at the end. Other configuration segments of the machine are left
# alone (MORV_CONFIG).
SHM_KEY=$((0x4d768000 + PORT % 0x8000))
SHM_KEY_HEX=$(printf '0x%08x' "$SHM_KEY")
CONFIGURATOR="$BUILD/configurator/Morv_configurator"
CONFIG_DUMP="$BUILD/testing/conf/morv_config_dump"
remove_config_segment() {
  [ "$(id -u)" = 0 ] || return 0
  if ipcs -m | awk -v k="$SHM_KEY_HEX" '$1 == k {f = 1} END {exit !f}'; then
    ipcrm -M "$SHM_KEY" 2>/dev/null || true
    ipcrm -S "$SHM_KEY" 2>/dev/null || true
    say "removed the configuration segment of key $SHM_KEY_HEX"
  fi
}
load_config_segment() {
  say "build the configurator (log: $BUILD/run-build.log)"
  ninja -C "$BUILD" -j "$(jobs_count)" Morv_configurator morv_config_dump >>"$BUILD/run-build.log" 2>&1 ||
    fail "the configurator could not be built (log: $BUILD/run-build.log)"
  printf 'MorvConfigShmKey = %d\n' "$SHM_KEY" >>"$DEMO/Morv.cfg"
  say "Morv_configurator loads the configuration into the segment of key $SHM_KEY_HEX"
  MORV_CONFIG=demo "$CONFIGURATOR" || fail "Morv_configurator could not load the configuration"
  ipcs -m | awk -v k="$SHM_KEY_HEX" '$1 == k {print "    segment " $1 ": " $5 " bytes, mode " $4}'
  say "Morv_configurator -D mach_group (the machine groups it read; first lines)"
  { "$CONFIGURATOR" -D mach_group || true; } | head -4 | sed 's/^/    /'
  say "what the programs read: $("$CONFIG_DUMP" cluster 2>&1 | head -1 || true)"
}

if [ "$stop_only" = 1 ]; then
  stop_cluster
  say "stopped the cluster in $DEMO"
  exit 0
fi

# Whether something listens on 127.0.0.1 port $1.
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits up to $3 seconds for file $1 to hold text $2 while process $4 lives.
wait_for_text() {
  local file=$1 text=$2 secs=$3 pid=$4 i
  for i in $(seq 1 $((secs * 10))); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# --- install and build -------------------------------------------------------
if [ "$(id -u)" != 0 ]; then
  say "not root: packages are not installed, only checked"
  missing=()
  for p in "${MORV_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] || fail "packages missing (run as root to install them): ${missing[*]}"
else
  install_packages || fail "the packages could not be installed"
fi

say "configure the build in $BUILD"
mkdir -p "$BUILD"
configure_build "$BUILD" >"$BUILD/run-configure.log" 2>&1 || {
  tail -30 "$BUILD/run-configure.log" >&2
  fail "cmake could not configure the build (log: $BUILD/run-configure.log)"
}
say "build the master, the resource manager, the simulator, mvrstatus, mvrqueue and mvrctl (log: $BUILD/run-build.log)"
if ! ninja -C "$BUILD" -j "$(jobs_count)" Morv_master Morv_resource_mgr Morv_region_mgr morv_master_standins \
  cluster_sim mvrstatus mvrqueue mvrctl >"$BUILD/run-build.log" 2>&1; then
  grep -E 'error|FAILED' "$BUILD/run-build.log" | head -30 >&2 || true
  fail "the build failed (log: $BUILD/run-build.log)"
fi
say "build done: $(grep -c '^\[' "$BUILD/run-build.log" || true) steps"
for p in "$MASTER" "$RESMGR" "$REGMGR" "$SIM" "$MVRSTATUS" "$MVRQUEUE"; do
  [ -x "$p" ] || fail "$p was not built"
done

# --- the working directory ---------------------------------------------------
stop_cluster
say "working directory $DEMO (reset)"
mkdir -p "$DEMO" || fail "cannot make $DEMO"
rm -rf "$DEMO/log" "$DEMO/spool" "$DEMO/comm" "$DEMO/munge" "$DEMO/morv.db" "$DEMO"/Morv_* "$DEMO/Morv.cfg" "$DEMO"/master.*.pid \
  "$DEMO/hosts"

port_busy "$PORT" && fail "port $PORT on 127.0.0.1 is in use: set MORV_DEMO_PORT to a free one"
port_busy "$MASTER_PORT" && fail "port $MASTER_PORT on 127.0.0.1 is in use: set MORV_DEMO_PORT to a free one"

say "configuration: $MACHINES machines in $GROUPS_N groups and $REGIONS regions, $SCHEDDS schedds"
"$SIM" config --dir "$DEMO" --machines "$MACHINES" --groups "$GROUPS_N" --regions "$REGIONS" \
  --schedds "$SCHEDDS" --port "$PORT" --master-port "$MASTER_PORT" --schedd-port "$SCHEDD_PORT" --admin "$(id -un)" \
  --update-interval 300 --debug D_DAEMON || fail "the configuration could not be written"

# What the masters need besides: their program and the resource
# manager's; the central manager role on a simulated host (the simulator
# plays it, so no master starts one); the product user; a communication
# folder every user may use.
# (A region manager host is not the central manager's: its master would
# start one.)
first_node=$(sed -n 's/^\(node[0-9]*\): type = machine$/\1/p' "$DEMO/Morv_admin" |
  grep -vxF -f <(region_hosts; echo -) | head -1 || true)
[ -n "$first_node" ] || fail "no simulated machine in $DEMO/Morv_admin that is no region manager"
sed -i "s/^CENTRAL_MANAGER_LIST = .*/CENTRAL_MANAGER_LIST = $first_node/" "$DEMO/Morv_config"
printf 'MASTER = %s\nRESOURCE_MGR = %s\nMASTER_DGRAM_PORT = %s\nMASTER_DEBUG = D_DAEMON\nMAX_MASTER_LOG = 0\n' \
  "$MASTER" "$RESMGR" "$MASTER_PORT" >>"$DEMO/Morv_config"
printf 'MorvUserid = %s\n' "$(id -un)" >>"$DEMO/Morv.cfg"
mkdir -p "$DEMO/comm" && chmod 1777 "$DEMO/comm"
# The region managers: their program, port and log settings; each host's
# own configuration (region managers run under masters, as root only).
printf 'REGION_MGR = %s\nREGION_MGR_STREAM_PORT = %s\nREGION_MGR_DEBUG = D_DAEMON\nMAX_REGION_MGR_LOG = 0\n' \
  "$REGMGR" "$((PORT + 62))" >>"$DEMO/Morv_config"
if [ "$(id -u)" = 0 ]; then
  for host in $(region_hosts); do
    region_host_config "$host" || fail "the configuration of region manager host $host could not be written"
  done
fi

say "SQLite data source $DSN: $DEMO/morv.db"
driver=$(dpkg -L libsqliteodbc 2>/dev/null | grep '/libsqlite3odbc\.so$' | head -1 || true)
[ -n "$driver" ] || driver=$(ls /usr/lib/*/odbc/libsqlite3odbc.so 2>/dev/null | head -1 || true)
[ -n "$driver" ] || fail "the SQLite ODBC driver (package libsqliteodbc) is not installed"
printf '[%s]\nDriver=%s\nDatabase=%s/morv.db\nTimeout=30000\n' "$DSN" "$driver" "$DEMO" >"$DEMO/odbc.ini"
export ODBCINI="$DEMO/odbc.ini"
"$SIM" schema --dsn "$DSN" || fail "the tables could not be made in $DEMO/morv.db"

export MORV_MASTER_CONFIG="$DEMO/Morv.cfg"

# From here on, whatever fails stops what was started.
cleanup_on_failure() {
  local rc=$?
  if [ $rc -ne 0 ]; then
    stop_cluster
  fi
}
trap cleanup_on_failure EXIT

if [ "$(id -u)" = 0 ]; then
  load_config_segment
else
  say "not root: no configurator; the programs read the configuration files"
fi

# --- start the cluster -------------------------------------------------------
# The resource manager's pid, as its master last started it.
resmgr_pid() {
  sed -n 's/.*Morv_resource_mgr started, pid = \([0-9]*\)$/\1/p' "$DEMO/log/MasterLog" | tail -1
}

if [ "$(id -u)" = 0 ]; then
  with_master=1
  # A munged of the demo's own: the master obeys an administrator's control
  # request only with a credential that proves who sent it.
  with_munge=0
  if command -v munged >/dev/null && command -v mungekey >/dev/null; then
    mkdir -p "$DEMO/munge" && chmod 0711 "$DEMO/munge"
    if mungekey -c -k "$DEMO/munge/key" >/dev/null 2>&1; then
      nohup munged -f -F --key-file="$DEMO/munge/key" --socket="$DEMO/munge/sock" --pid-file="$DEMO/munge/pid" \
        --log-file="$DEMO/munge/log" --seed-file="$DEMO/munge/seed" >"$DEMO/munge/stderr" 2>&1 </dev/null &
      echo $! >"$DEMO/munged.pid"
      export MORV_MUNGE_SOCKET="$DEMO/munge/sock"
      for i in $(seq 1 100); do
        [ -S "$DEMO/munge/sock" ] && break
        sleep 0.1
      done
      [ -S "$DEMO/munge/sock" ] && with_munge=1
    fi
  fi
  [ "$with_munge" = 1 ] || say "munged is not available: the mvrctl step will be skipped"
  hosts=$(manager_hosts)
  [ -n "$hosts" ] || fail "no RESOURCE_MGR_LIST in $DEMO/Morv_config"
  for host in $hosts; do
    say "start the master of $host on port $MASTER_PORT (log: $DEMO/log/MasterLog)"
    MORV_MACHINE=$host nohup "$MASTER" -f >"$DEMO/log/master.$host.stderr" 2>&1 </dev/null &
    echo $! >"$DEMO/master.$host.pid"
    master_pid=$(cat "$DEMO/master.$host.pid")
    if ! wait_for_text "$DEMO/log/MasterLog" "Serving on port" 30 "$master_pid"; then
      tail -20 "$DEMO/log/MasterLog" "$DEMO/log/master.$host.stderr" >&2 2>/dev/null || true
      fail "the master of $host did not start (logs in $DEMO/log)"
    fi
  done
  say "the master starts the resource manager on 127.0.0.1:$PORT (log: $DEMO/log/ResourceMgrLog)"
  if ! wait_for_text "$DEMO/log/ResourceMgrLog" "Serving on port" 30 "$master_pid" ||
    ! wait_for_text "$DEMO/log/MasterLog" "RESD_NOTIFY: the resource manager" 30 "$master_pid"; then
    tail -20 "$DEMO/log/MasterLog" "$DEMO/log/ResourceMgrLog" >&2 2>/dev/null || true
    fail "the resource manager did not start (logs in $DEMO/log)"
  fi
  rm_pid=$(resmgr_pid)
  say "the resource manager (pid $rm_pid) serves and has told its master"
  # The region managers, each under the master of its host.
  for host in $(region_hosts); do
    start_region_master "$host"
  done
  sim_regions=real
else
  # The master runs as root only; without it the resource manager is
  # started directly and nothing restarts it, and the simulator plays the
  # region managers.
  with_master=0
  sim_regions=played
  say "not root: no master; start the resource manager on 127.0.0.1:$PORT (log: $DEMO/log/ResourceMgrLog)"
  nohup "$RESMGR" -f >"$DEMO/log/stderr" 2>&1 </dev/null &
  echo $! >"$DEMO/resmgr.pid"
  rm_pid=$(cat "$DEMO/resmgr.pid")
  master_pid=$rm_pid
  if ! wait_for_text "$DEMO/log/ResourceMgrLog" "Serving on port" 30 "$rm_pid"; then
    tail -20 "$DEMO/log/ResourceMgrLog" "$DEMO/log/stderr" >&2 2>/dev/null || true
    fail "the resource manager did not start (logs in $DEMO/log)"
  fi
fi

say "start the simulator: $MACHINES machines, each from its own 127.x.y.z address (log: $DEMO/log/cluster_sim.log)"
nohup "$SIM" run --config "$DEMO/Morv_config" --threads 4 --startd-interval 30 --schedd-interval 30 \
  --regmgr-interval 20 --job-rate 1 --job-wait 30 --job-run 120 --steps 2 --ramp 3 --report 5 \
  --region-managers "$sim_regions" \
  >"$DEMO/log/cluster_sim.log" 2>&1 </dev/null &
echo $! >"$DEMO/cluster_sim.pid"
sim_pid=$(cat "$DEMO/cluster_sim.pid")
wait_for_text "$DEMO/log/cluster_sim.log" "every machine has reported" 60 "$sim_pid" || {
  tail -20 "$DEMO/log/cluster_sim.log" >&2 || true
  fail "the simulated machines did not all report (log: $DEMO/log/cluster_sim.log)"
}
say "every machine has reported; waiting for the schedds' first jobs"
for i in $(seq 1 100); do
  n=$(grep -F -c 'Marking startd available' "$DEMO/log/ResourceMgrLog" || true)
  [ "$n" -ge "$MACHINES" ] && break
  sleep 0.1
done
sleep 5
kill -0 "$sim_pid" 2>/dev/null || fail "the simulator ended (log: $DEMO/log/cluster_sim.log)"
kill -0 "$rm_pid" 2>/dev/null || fail "the resource manager ended (log: $DEMO/log/ResourceMgrLog)"
kill -0 "$master_pid" 2>/dev/null || fail "the master ended (log: $DEMO/log/MasterLog)"
say "simulator: $(tail -1 "$DEMO/log/cluster_sim.log")"

# --- show it -----------------------------------------------------------------
# Every listing is shown even when one fails; a failed one fails the run.
failed_listings=()
show() {
  local title=$1 lines=$2
  shift 2
  say "$title"
  local out rc=0
  out=$("$@" 2>&1) || rc=$?
  if [ "$lines" -gt 0 ]; then
    printf '%s\n' "$out" | head -n "$lines"
    say "  ($(printf '%s\n' "$out" | wc -l) lines in all)"
  else
    printf '%s\n' "$out"
  fi
  if [ $rc -gt 128 ]; then
    say "  '$*' was killed by signal $((rc - 128))"
    failed_listings+=("$title")
  elif [ $rc -ne 0 ]; then
    say "  '$*' ended with status $rc"
    failed_listings+=("$title")
  fi
}
show "mvrstatus (the cluster's summary)" 0 "$MVRSTATUS"
show "mvrstatus -d (regions and their managers)" 0 "$MVRSTATUS" -d
show "mvrstatus -L machine_group" 0 "$MVRSTATUS" -L machine_group
show "mvrstatus -L machine (first 20 lines)" 20 "$MVRSTATUS" -L machine
show "mvrqueue (idle, running and completed steps)" 0 "$MVRQUEUE"
if [ "$sim_regions" = real ]; then
  for host in $(region_hosts); do
    say "region manager $host: $(grep -c 'Marking startd available' "$DEMO/hosts/$host/log/RegionMgrLog" || true) startd reports taken"
  done
fi
[ ${#failed_listings[@]} -eq 0 ] || fail "listings that failed: ${failed_listings[*]}"

# --- an administrator's control request --------------------------------------
if [ "$with_master" = 1 ] && [ "$with_munge" = 1 ]; then
  for host in $(manager_hosts); do
    show "mvrctl -h $host dumplogs (the master relays it to the resource manager)" 0 "$MVRCTL" -h "$host" dumplogs
    [ ${#failed_listings[@]} -eq 0 ] || fail "mvrctl failed (log: $DEMO/log/MasterLog)"
    wait_for_text "$DEMO/log/MasterLog" "Got DUMPLOGS command" 10 "$master_pid" ||
      fail "the master did not act on the control request (log: $DEMO/log/MasterLog)"
    wait_for_text "$DEMO/log/ResourceMgrLog" "Log dump requested." 20 "$rm_pid" ||
      fail "the resource manager did not get the relayed request (log: $DEMO/log/ResourceMgrLog)"
    grep -F "Got DUMPLOGS command" "$DEMO/log/MasterLog" | tail -1 | sed 's/^/    /'
    grep -F "Log dump requested." "$DEMO/log/ResourceMgrLog" | tail -1 | sed 's/^/    /'
  done
fi

# --- stop or keep ------------------------------------------------------------
if [ "$keep" = 1 ] && [ "$with_master" = 1 ]; then
  # The master restarts a resource manager that dies, at once and without
  # an obituary (SIGKILL); the restarted one tells its master again.
  say "kill -9 the resource manager (pid $rm_pid)"
  notices=$(grep -c "RESD_NOTIFY: the resource manager" "$DEMO/log/MasterLog" || true)
  regmgr_ups=$(grep -cF "is now UP" "$DEMO/log/ResourceMgrLog" || true)
  kill -KILL "$rm_pid"
  restarted=
  for i in $(seq 1 300); do
    new_pid=$(resmgr_pid)
    n=$(grep -c "RESD_NOTIFY: the resource manager" "$DEMO/log/MasterLog" || true)
    if [ -n "$new_pid" ] && [ "$new_pid" != "$rm_pid" ] && [ "$n" -gt "$notices" ]; then
      restarted=$new_pid
      break
    fi
    sleep 0.1
  done
  [ -n "$restarted" ] || fail "the master did not restart the resource manager (log: $DEMO/log/MasterLog)"
  grep -F "died due to signal 9" "$DEMO/log/MasterLog" | tail -1 | sed 's/^/    /'
  say "the master started the resource manager again (pid $restarted); it serves and told its master"
  rm_pid=$restarted
  # The simulated startds report to the new resource manager at their next
  # update (--startd-interval).
  say "waiting for the simulated machines to report to the new resource manager"
  for i in $(seq 1 900); do
    n=$(grep -F -c 'Marking startd available' "$DEMO/log/ResourceMgrLog" || true)
    [ "$n" -ge $((2 * MACHINES)) ] && break
    sleep 0.1
  done
  if [ "$sim_regions" = real ]; then
    # The new resource manager answers a region manager's next keep-alive
    # (within a minute) with -1, and the region manager registers again.
    wait_for_text_count "$DEMO/log/ResourceMgrLog" "is now UP" $((regmgr_ups + $(region_hosts | wc -l))) 90 \
      "$rm_pid" || fail "the region managers did not register with the new resource manager (log: $DEMO/log/ResourceMgrLog)"
    grep -F "is now UP" "$DEMO/log/ResourceMgrLog" | tail -n "$(region_hosts | wc -l)" | sed 's/^/    /'
    say "the region managers have registered with the new resource manager"
  fi
  show "mvrstatus (after the restart)" 0 "$MVRSTATUS"
fi

trap - EXIT
if [ "$keep" = 1 ]; then
  say "the cluster keeps running in $DEMO"
  say "  listings: MORV_MASTER_CONFIG=$DEMO/Morv.cfg $MVRSTATUS   (and $MVRQUEUE)"
  say "  logs:     $DEMO/log/MasterLog, $DEMO/log/ResourceMgrLog, $DEMO/log/cluster_sim.log"
  [ "$sim_regions" = real ] && say "  regions:  $DEMO/hosts/<host>/log/MasterLog and RegionMgrLog for $(region_hosts | tr '\n' ' ')"
  [ "$with_master" = 1 ] && say "  restart:  kill -9 $rm_pid   (the master starts the resource manager again)"
  say "  stop it:  bash $MORV_TOP/scripts/run.sh --stop"
  exit 0
fi
stop_cluster
say "done: the cluster is stopped; its files stay in $DEMO"
