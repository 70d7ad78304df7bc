#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the records tests: started before them, stopped after them.
#
#   postgres-cluster.sh start STATE_DIR   # initdb + pg_ctl in a fresh temporary directory
#   postgres-cluster.sh stop STATE_DIR
#   postgres-cluster.sh pause STATE_DIR   # the server stopped, its data kept (a database outage)
#   postgres-cluster.sh resume STATE_DIR  # and started again
#
# The server listens on a Unix socket in that directory only (no TCP port), trusts its one user
# "boardid", and writes STATE_DIR/url, the libpq URI of its "postgres" database. The server
# refuses to run as root: as root, the cluster belongs to the unprivileged user "nobody".
set -uo pipefail

ACTION=${1:-}
STATE=${2:-}
[[ $ACTION =~ ^(start|stop|pause|resume)$ && -n $STATE ]] || { echo "usage: $0 start|stop|pause|resume STATE_DIR"; exit 2; }

as_owner() {
  if [[ $(id -u) == 0 ]]; then
    runuser -u nobody -- "$@"
  else
    "$@"
  fi
}

stop() {
  [[ -f $STATE/cluster ]] || return 0
  local dir
  dir=$(cat "$STATE/cluster")
  if [[ -d $dir/data ]]; then
    as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1
  fi
  rm -rf "$dir" "$STATE/cluster" "$STATE/url"
}

PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[[ -x $PG_BIN/initdb && -x $PG_BIN/pg_ctl ]] || { echo "postgres-cluster: no initdb/pg_ctl (the postgresql package)"; exit 2; }

# No fsync: the cluster lives as long as the tests. Enough connections for parallel tests.
run_server() {
  if ! as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses= -k $dir -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
    start >/dev/null; then
    echo "postgres-cluster: the server did not start:"
    tail -5 "$dir/server.log"
    return 1
  fi
}

mkdir -p "$STATE"
if [[ $ACTION == pause || $ACTION == resume ]]; then
  dir=$(cat "$STATE/cluster" 2>/dev/null) || { echo "postgres-cluster: no cluster in $STATE"; exit 2; }
  if [[ $ACTION == pause ]]; then
    as_owner "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    exit
  fi
  run_server
  exit
fi
stop # a cluster left by an interrupted run
[[ $ACTION == stop ]] && exit 0

dir=$(mktemp -d /tmp/boardid-pg.XXXXXX) || exit 2
echo "$dir" >"$STATE/cluster"
[[ $(id -u) != 0 ]] || chown nobody "$dir"
if ! as_owner "$PG_BIN/initdb" -D "$dir/data" -U boardid --auth=trust -E UTF8 --no-locale --no-sync \
  >"$STATE/initdb.log" 2>&1; then
  echo "postgres-cluster: initdb failed:"
  tail -5 "$STATE/initdb.log"
  exit 1
fi
run_server || exit 1
echo "postgresql:///postgres?host=$dir&user=boardid" >"$STATE/url"
echo "postgres-cluster: $(cat "$STATE/url")"
