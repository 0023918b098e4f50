# Sourced by scripts/test.sh: a PostgreSQL server on loopback for the
# database tests, and a data source for it in a folder of its own.
#
# start_test_postgres (as root, idempotent) makes and starts a PostgreSQL
# cluster of its own ("morvtest", listening on 127.0.0.1 only), creates the
# role "morvtest" that may create databases, writes odbcinst.ini and
# odbc.ini into MORV_TEST_PG_DIR, and exports:
#   ODBCSYSINI        the folder of those two files
#   ODBCINI           its odbc.ini
#   MORV_TEST_PG_DSN  the data source of the tests ("morv_test_pg")
# The machine's own /etc/odbc.ini and /etc/odbcinst.ini are left alone.
# The tests create a database of their own through that data source and
# drop it when they end.

MORV_TEST_PG_DIR=${MORV_TEST_PG_DIR:-/var/tmp/morv-test-pg}
MORV_TEST_PG_CLUSTER=morvtest

start_test_postgres() {
  local ver port drv pw
  ver=$(ls /usr/lib/postgresql 2>/dev/null | sort -n | tail -1 || true)
  if [ -z "$ver" ] || [ ! -x "/usr/lib/postgresql/$ver/bin/postgres" ]; then
    say "postgres: no PostgreSQL server installed; its tests will be skipped"
    return 0
  fi
  drv=
  for f in /usr/lib/*/odbc/psqlodbca.so /usr/lib/odbc/psqlodbca.so; do
    if [ -f "$f" ]; then drv=$f; break; fi
  done
  if [ -z "$drv" ]; then
    say "postgres: no PostgreSQL ODBC driver installed; its tests will be skipped"
    return 0
  fi

  local clusters state
  clusters=$(pg_lsclusters -h 2>/dev/null || true)
  if ! awk '{print $1, $2}' <<<"$clusters" | grep -qx "$ver $MORV_TEST_PG_CLUSTER"; then
    port=55432
    while awk '{print $3}' <<<"$clusters" | grep -qx "$port" ||
          (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
      port=$((port + 1))
    done
    say "postgres: creating cluster $ver/$MORV_TEST_PG_CLUSTER on 127.0.0.1:$port"
    if ! pg_createcluster -q "$ver" "$MORV_TEST_PG_CLUSTER" -p "$port" -- \
         --auth-local=peer --auth-host=scram-sha-256 >/dev/null; then
      say "postgres: cannot create the cluster; its tests will be skipped"
      return 0
    fi
  fi
  # Loopback only, whatever the cluster was made with (conf.d comes last).
  mkdir -p "/etc/postgresql/$ver/$MORV_TEST_PG_CLUSTER/conf.d"
  echo "listen_addresses = '127.0.0.1'" >"/etc/postgresql/$ver/$MORV_TEST_PG_CLUSTER/conf.d/morvtest.conf"
  clusters=$(pg_lsclusters -h 2>/dev/null || true)
  port=$(awk -v v="$ver" -v c="$MORV_TEST_PG_CLUSTER" '$1 == v && $2 == c {print $3}' <<<"$clusters")
  state=$(awk -v v="$ver" -v c="$MORV_TEST_PG_CLUSTER" '$1 == v && $2 == c {print $4}' <<<"$clusters")
  if [ "$state" != online ]; then
    say "postgres: starting cluster $ver/$MORV_TEST_PG_CLUSTER"
    if ! pg_ctlcluster "$ver" "$MORV_TEST_PG_CLUSTER" start; then
      say "postgres: the server does not start; its tests will be skipped"
      return 0
    fi
  fi

  # A new password each run; it lives only in the data source file below.
  pw=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  local sql="DO \$\$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'morvtest') THEN
    CREATE ROLE morvtest LOGIN CREATEDB;
  END IF;
END \$\$;
ALTER ROLE morvtest WITH LOGIN CREATEDB PASSWORD '$pw';"
  local tries=0
  until printf '%s\n' "$sql" | runuser -u postgres -- psql -X -q -v ON_ERROR_STOP=1 -p "$port" -d postgres >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ $tries -ge 30 ]; then
      say "postgres: the server does not answer; its tests will be skipped"
      return 0
    fi
    sleep 1
  done

  mkdir -p "$MORV_TEST_PG_DIR"
  chmod 700 "$MORV_TEST_PG_DIR"
  cat >"$MORV_TEST_PG_DIR/odbcinst.ini" <<EOT
[MorvTestPostgreSQL]
Description=PostgreSQL ODBC driver for the tests
Driver=$drv
EOT
  (umask 077; cat >"$MORV_TEST_PG_DIR/odbc.ini" <<EOT
[morv_test_pg]
Description=PostgreSQL server of the tests
Driver=MorvTestPostgreSQL
Servername=127.0.0.1
Port=$port
Database=postgres
Username=morvtest
Password=$pw
EOT
  )
  export ODBCSYSINI=$MORV_TEST_PG_DIR
  export ODBCINI=$MORV_TEST_PG_DIR/odbc.ini
  export MORV_TEST_PG_DSN=morv_test_pg
  say "postgres: data source $MORV_TEST_PG_DSN on 127.0.0.1:$port ($MORV_TEST_PG_DIR)"
}
