#!/usr/bin/env bash
# Kept for those used to it: the benchmark report is bench/report.sh, which
# runs every benchmark and prints one table. Arguments pass through
# (--quick, --only).
exec bash "$(dirname "$0")/../report.sh" "$@"
