#!/bin/sh
# Two daemons in front of one PostgreSQL database (a server of the test's own,
# on a unix socket in a temporary folder), with no data folder of their own:
# the accounts are in the database too, so a device paired through one is
# served by the other and a revoke holds on both; a pick sent through one
# reaches a device served by the other, and survives a restart.
#   postgresql.sh <daemon>
# Exits 77 (skipped) when PostgreSQL is not installed.
daemon="$1"
bin=""
for dir in /usr/lib/postgresql/*/bin; do [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ] && bin="$dir"; done
if [ -z "$bin" ]; then
  echo "SKIP: PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb): tools/install-deps test"
  exit 77
fi
command -v curl >/dev/null || { echo "SKIP: curl is not installed"; exit 77; }

work=$(mktemp -d /tmp/vexil-pgd-XXXXXX) || exit 1
chmod 755 "$work"
# PostgreSQL refuses root: as root it runs as nobody, in a folder nobody owns.
as_owner() { "$@"; }
if [ "$(id -u)" -eq 0 ]; then
  chown nobody "$work"
  as_owner() { runuser -u nobody -- "$@"; }
fi
pids=""
cleanup() {
  for p in $pids; do kill -9 "$p" 2>/dev/null; done
  [ -f "$work/db/postmaster.pid" ] && (cd "$work" && as_owner "$bin/pg_ctl" -D "$work/db" -w -t 60 -m immediate stop >/dev/null 2>&1)
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cd "$work" || exit 1
port=$(( 20000 + $$ % 20000 ))
as_owner "$bin/initdb" -D "$work/db" -U vexil -A trust -E UTF8 --locale=C --no-sync >"$work/initdb.log" 2>&1 ||
  { echo "FAIL: initdb:"; cat "$work/initdb.log"; exit 1; }
as_owner "$bin/pg_ctl" -D "$work/db" -l "$work/db/server.log" -w -t 60 \
  -o "-k $work -p $port -c listen_addresses='' -c fsync=off" start >"$work/pg_ctl.log" 2>&1 ||
  { echo "FAIL: pg_ctl start:"; cat "$work/pg_ctl.log" "$work/db/server.log"; exit 1; }
uri="postgresql:///postgres?host=$work&port=$port&user=vexil"

# start <name> <port>: a daemon on the shared database, with a data home of
# its own that it must leave alone; its port in port_<name>.
start() {
  : >"$work/$1.out"
  XDG_DATA_HOME="$work/home-$1" "$daemon" --database "$uri" --port "$2" >"$work/$1.out" 2>&1 &
  eval "pid_$1=$!"; pids="$pids $!"
  tries=0
  until grep -q "listening on" "$work/$1.out"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 400 ] || ! kill -0 "$(eval echo "\$pid_$1")" 2>/dev/null; then
      echo "FAIL: daemon $1 did not start:"; cat "$work/$1.out"; exit 1
    fi
    sleep 0.05
  done
  eval "port_$1=$(sed -n 's/.*listening on http:\/\/[^:]*:\([0-9]*\)$/\1/p' "$work/$1.out")"
}

# pair <daemon port> <device>: user ann's device, its token in token_<device>.
pair() {
  code=$(XDG_DATA_HOME="$work/home-admin" "$daemon" --database "$uri" add-user ann | sed -n 's/.*(valid 24 hours): //p')
  t=$(curl -s -X POST -H "Content-Type: application/json" --data-binary "{\"code\":\"$code\",\"device\":\"$2\"}" \
    "http://127.0.0.1:$1/v1/pair" | sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p')
  [ -n "$t" ] || fail "pairing $2"
  eval "token_$2=$t"
}

# call <daemon port> <device> <method> <json>
call() {
  curl -s -m 30 -X POST -H "Authorization: Bearer $(eval echo "\$token_$2")" -H "Content-Type: application/json" \
    --data-binary "$4" "http://127.0.0.1:$1/v1/$3"
}

# status <daemon port> <device>: the HTTP status of a fetch.
status() {
  curl -s -o /dev/null -w '%{http_code}' -m 30 -X POST -H "Authorization: Bearer $(eval echo "\$token_$2")" \
    -H "Content-Type: application/json" --data-binary "{\"zone\":$zone}" "http://127.0.0.1:$1/v1/fetchZoneChanges"
}

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

start one 0
start two 0
grep -q "keeps its database in the PostgreSQL database postgres" "$work/one.out" ||
  fail "the daemon does not say where it keeps the database: $(cat "$work/one.out")"
pair "$port_one" A
pair "$port_two" B
zone='{"zone":"Z","owner":"__defaultOwner__"}'
call "$port_one" A modifyZones "{\"save\":[$zone]}" >/dev/null
call "$port_one" A modifySubscriptions '{"save":[{"id":"s","contentAvailable":true}]}' >/dev/null
call "$port_two" B registerForPushes '{}' >/dev/null

# B waits on daemon two for its push while A picks through daemon one.
curl -s -m 30 -X POST -H "Authorization: Bearer $token_B" -H "Content-Type: application/json" \
  --data-binary '{"wait":20}' "http://127.0.0.1:$port_two/v1/pushes" >"$work/pushes" &
poll=$!
sent=$(now_ms)
call "$port_one" A modifyRecords "{\"policy\":2,\"save\":[{\"type\":\"T\",\"id\":{\"name\":\"pick\",\"zone\":\"Z\",\"owner\":\"__defaultOwner__\"},\"fields\":[[\"color\",{\"string\":\"#123456\"}]]}]}" >"$work/saved"
grep -q '"saved":\[{' "$work/saved" || fail "the pick was not saved: $(cat "$work/saved")"
wait "$poll"
arrived=$(now_ms)
if grep -q '"pushes":\[{' "$work/pushes"; then
  echo "pick through daemon one reached a device of daemon two in $((arrived - sent)) ms"
else
  fail "no push on daemon two: $(cat "$work/pushes")"
fi
call "$port_two" B fetchZoneChanges "{\"zone\":$zone}" | grep -q '#123456' || fail "daemon two does not serve the pick"

# Paired through one, served by two; revoked by the admin command while both
# run, refused by both at the next request.
call "$port_two" A fetchZoneChanges "{\"zone\":$zone}" | grep -q '#123456' || fail "daemon two does not know device A"
listed=$("$daemon" --database "$uri" devices ann)
[ "$listed" = "$(printf 'ann\tA\nann\tB')" ] || fail "devices lists: $listed"
"$daemon" --database "$uri" revoke ann A >"$work/revoke" 2>&1 || fail "revoke: $(cat "$work/revoke")"
for p in "$port_one" "$port_two"; do
  got=$(status "$p" A)
  [ "$got" = 401 ] || fail "a revoked device got $got from the daemon on port $p"
done
[ "$(status "$port_one" B)" = 200 ] || fail "device B lost its access with A's revoke"
for name in one two admin; do
  [ -e "$work/home-$name" ] && fail "$name made a data folder: $(find "$work/home-$name")"
done

# Acknowledged picks survive both daemons going.
kill "$pid_one" "$pid_two"; wait "$pid_one" "$pid_two"; pids=""
start three 0
call "$port_three" B fetchZoneChanges "{\"zone\":$zone}" | grep -q '#123456' || fail "the pick did not survive a restart"
kill "$pid_three"; wait "$pid_three"; pids=""

[ "$failures" -eq 0 ] && echo "all cases passed"
[ "$failures" -eq 0 ]
