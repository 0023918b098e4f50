#!/bin/sh
# Runs the resource manager in the foreground on the sample configuration
# of this folder. Usage: resmgr/sample/run-resmgr.sh [build directory]
# (default: build). Logs go to /tmp/morv-sample/log/ResourceMgrLog.
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
mkdir -p /tmp/morv-sample/log /tmp/morv-sample/spool /tmp/morv-sample/comm
printf 'MorvDB = none\nMorvConfig = %s/Morv_config\n' "$here" > /tmp/morv-sample/Morv.cfg
MORV_MASTER_CONFIG=/tmp/morv-sample/Morv.cfg exec "$build/resmgr/Morv_resource_mgr" -f
