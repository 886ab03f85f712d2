#!/bin/sh
# vexil-cloud-daemon's options, usage errors and bind failures.
#   command-line.sh <daemon> <version>
daemon="$1"; version="$2"
work=$(mktemp -d) || exit 1
pid=""
cleanup() { [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"; }
# The default data folder lives under the test's own data home.
export XDG_DATA_HOME="$work/data"
unset VEXIL_CLOUD_URL
trap cleanup EXIT
failures=0

# expect <exit status> <text the output must hold> <arguments...>
expect() {
  want="$1"; text="$2"; shift 2
  "$daemon" "$@" >"$work/out" 2>&1 </dev/null
  got=$?
  if [ "$got" -ne "$want" ] || ! grep -qF -- "$text" "$work/out"; then
    echo "FAIL: $*: exit $got (want $want), output:"; sed 's/^/  /' "$work/out"
    echo "  (wanted text: $text)"
    failures=$((failures + 1))
  fi
}

expect 0 "vexil-cloud-daemon $version" --version
expect 0 "usage: vexil-cloud-daemon" --help
expect 0 "usage: vexil-cloud-daemon" -h
expect 2 "unrecognized option '--bogus'" --bogus
expect 2 "Try 'vexil-cloud-daemon --help'" --bogus
expect 2 "unexpected argument '8741'" 8741
expect 2 "option '--port' requires an argument" --port
expect 2 "invalid port '70000'" --port 70000
expect 2 "invalid port 'x'" --port=x
expect 2 "invalid batch limit '0'" --batch-limit 0
expect 2 "the host is empty" --host ""
expect 2 "the data folder is empty" --data ""
expect 2 "--data and --memory exclude each other" --data "$work/x" --memory
expect 2 "invalid request rate '-1'" --request-rate -1
expect 2 "the database is empty" --database ""
expect 2 "--database and --memory exclude each other" --database postgresql:///x --memory
expect 2 "--data and --database exclude each other" --data "$work/x" --database postgresql:///x
expect 2 "--data and --database exclude each other" --data "$work/x" --database postgresql:///x devices
expect 1 "cannot reach the PostgreSQL database" --port 0 --database "postgresql:///cloud?host=$work&port=1"
expect 1 "cannot reach the PostgreSQL database" --database "postgresql:///cloud?host=$work&port=1" add-user ann
# A path is not taken for a libpq socket folder.
expect 2 "'$work/foo' is not a postgresql:// URI" --database "$work/foo"
expect 2 "is not a postgresql:// URI" --database "$work/foo" devices
expect 2 "invalid pairing rate '-1'" --pairing-rate -1
expect 2 "backup takes a folder" backup
expect 2 "restore takes a folder" restore
expect 1 "pg_dump" --database "postgresql:///cloud?host=$work&port=1" backup "$work/dump"
expect 1 "no backup in $work" restore "$work"
expect 1 "no database to back up in $work/nothing" --data "$work/nothing" backup "$work/b"
# A damaged backup is refused before anything is replaced.
mkdir "$work/damaged" && head -c 8192 /dev/urandom >"$work/damaged/cloud.sqlite"
expect 1 "the backup $work/damaged/cloud.sqlite is damaged" --data "$work/intact" restore "$work/damaged"
[ -e "$work/intact/cloud.sqlite" ] && { echo "FAIL: a damaged backup was put back"; failures=$((failures + 1)); }
# An unwritable place says so, with the path (root writes anywhere: as root
# the cases run as nobody).
if [ "$(id -u)" -ne 0 ]; then
  mkdir -p "$work/locked" && chmod 0555 "$work/locked"
  expect 1 "cannot make the folder $work/locked/cloud: Permission denied" --data "$work/locked/cloud" --port 0
  expect 1 "$work/locked/cloud: Permission denied" --data "$work/locked/cloud" add-user ann
else
  # Root would make files the daemon's own account cannot open.
  mkdir "$work/theirs" && chown 65534 "$work/theirs"
  expect 1 "the data folder $work/theirs belongs to the user" --data "$work/theirs" add-user ann
  # Another account on root's folders.
  if command -v setpriv >/dev/null; then
    chmod 0711 "$work"; mkdir -m 0755 "$work/rootowned"
    as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$daemon" "$@" >"$work/out" 2>&1 </dev/null; }
    for case in "cannot make the folder $work/rootowned/cloud: Permission denied|--data $work/rootowned/cloud --port 0" \
        "cannot use the data folder $work/rootowned: Permission denied|--data $work/rootowned add-user ann"; do
      text=${case%%|*}
      as_nobody ${case#*|}; got=$?
      [ "$got" -eq 1 ] && grep -qF -- "$text" "$work/out" ||
        { echo "FAIL: as nobody ${case#*|}: exit $got:"; cat "$work/out"; failures=$((failures + 1)); }
    done
    chmod 0700 "$work"
  else
    echo "skipped: the permission-denied messages (root writes anywhere, and setpriv is missing)"
  fi
fi

# Output that cannot be written is a failure, as for vexil.
for option in --version --help; do
  "$daemon" "$option" >/dev/full 2>"$work/err"
  got=$?
  if [ "$got" -ne 1 ] || ! grep -q "cannot write to standard output" "$work/err"; then
    echo "FAIL: $option >/dev/full: exit $got (want 1), stderr:"; sed 's/^/  /' "$work/err"
    failures=$((failures + 1))
  fi
done

# start <output file> <arguments...>: a daemon in the background; its port in $port.
start() {
  out="$1"; shift
  "$daemon" "$@" >"$out" 2>&1 &
  pid=$!
  tries=0
  until grep -q "listening on" "$out"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "FAIL: the daemon did not start ($*):"; cat "$out"; exit 1
    fi
    sleep 0.05
  done
  port=$(sed -n 's/.*listening on http:\/\/[^:]*:\([0-9]*\)$/\1/p' "$out")
}

# call <method> <json body>: a request of device D of user U (paired: $device_token).
call() {
  curl -s -X POST -H "Authorization: Bearer $device_token" -H "Content-Type: application/json" \
    --data-binary "$2" "http://127.0.0.1:$port/v1/$1"
}

# pair <user> <device>: a pairing code from the admin command (beside a running
# daemon on $pairdata, default $work/cloud), spent by the device; its token in
# $device_token.
pair() {
  code=$("$daemon" --data "${pairdata:-$work/cloud}" add-user "$1" | sed -n 's/.*(valid 24 hours): //p')
  device_token=$(curl -s -X POST -H "Content-Type: application/json" \
    --data-binary "{\"code\":\"$code\",\"device\":\"$2\"}" "http://127.0.0.1:$port/v1/pair" |
    sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p')
  [ -n "$device_token" ] || { echo "FAIL: pairing $1/$2 with code '$code'"; failures=$((failures + 1)); }
}

# SIGHUP ends the daemon as SIGINT and SIGTERM do, with status 0 (as vexil).
start "$work/hup" --memory --port 0
kill -HUP "$pid"
wait "$pid"; got=$?; pid=""
if [ "$got" -ne 0 ]; then echo "FAIL: SIGHUP: exit $got (want 0)"; failures=$((failures + 1)); fi

# An acknowledged write survives kill -9: the database, its identity and its
# tokens are the same after the restart; a second daemon on the same data
# folder refuses to start.
if command -v curl >/dev/null; then
  start "$work/durable" --data "$work/cloud" --port 0
  expect 1 "in use by another daemon" --data "$work/cloud" --port 0
  pair U D
  # Without a token, or with a forged user header alone, nothing is served.
  status=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "X-Vexil-User: U" -H "X-Vexil-Device: D" \
    -H "Content-Type: application/json" --data-binary '{}' "http://127.0.0.1:$port/v1/fetchAllZones")
  [ "$status" = 401 ] || { echo "FAIL: a request without a token: HTTP $status (want 401)"; failures=$((failures + 1)); }
  call modifyZones '{"save":[{"zone":"Z","owner":"__defaultOwner__"}]}' >/dev/null
  call modifyRecords '{"policy":2,"save":[{"type":"T","id":{"name":"r1","zone":"Z","owner":"__defaultOwner__"},"fields":[["k",{"string":"kept"}]]}]}' >"$work/saved"
  call fetchZoneChanges '{"zone":{"zone":"Z","owner":"__defaultOwner__"}}' >"$work/before"
  kill -9 "$pid"; wait "$pid" 2>/dev/null; pid=""
  start "$work/durable2" --data "$work/cloud" --port "$port"
  call fetchZoneChanges '{"zone":{"zone":"Z","owner":"__defaultOwner__"}}' >"$work/after"
  if ! grep -q '"kept"' "$work/after" || [ "$(cat "$work/before")" != "$(cat "$work/after")" ]; then
    echo "FAIL: after kill -9 the database changed:"; cat "$work/saved" "$work/before" "$work/after"
    failures=$((failures + 1))
  fi
  token=$(sed -n 's/.*"token":\("[^"]*"\).*/\1/p' "$work/after")
  call fetchZoneChanges "{\"zone\":{\"zone\":\"Z\",\"owner\":\"__defaultOwner__\"},\"token\":$token}" >"$work/next"
  if grep -q '"error"' "$work/next"; then
    echo "FAIL: a token from before the restart was refused:"; cat "$work/next"; failures=$((failures + 1))
  fi
  # Deep, huge and malformed requests are refused; the daemon keeps serving.
  deep=$(printf '%*s' 100000 '' | tr ' ' '['); printf '%s' "$deep" >"$work/deep"
  status=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $device_token" \
    -H "Content-Type: application/json" --data-binary @"$work/deep" "http://127.0.0.1:$port/v1/modifyRecords")
  [ "$status" = 400 ] || { echo "FAIL: a deep request: HTTP $status (want 400)"; failures=$((failures + 1)); }
  head -c 5000000 /dev/zero | tr '\0' ' ' >"$work/huge"
  status=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $device_token" \
    -H "Content-Type: application/json" --data-binary @"$work/huge" "http://127.0.0.1:$port/v1/modifyRecords")
  [ "$status" = 413 ] || { echo "FAIL: a huge request: HTTP $status (want 413)"; failures=$((failures + 1)); }
  call modifyRecords '{"save":[{"type":' >"$work/bad"
  grep -q '"code":12' "$work/bad" || { echo "FAIL: malformed JSON:"; cat "$work/bad"; failures=$((failures + 1)); }
  status=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Content-Type: application/json" --data-binary '{}' \
    "http://127.0.0.1:$port/admin/hold")
  [ "$status" = 404 ] || { echo "FAIL: the shipped daemon serves /admin: HTTP $status"; failures=$((failures + 1)); }
  call fetchZoneChanges '{"zone":{"zone":"Z","owner":"__defaultOwner__"}}' | grep -q '"kept"' ||
    { echo "FAIL: the daemon stopped serving"; failures=$((failures + 1)); }
  # A revoked device is refused from its next request, the daemon still running.
  "$daemon" --data "$work/cloud" revoke U D >/dev/null || { echo "FAIL: revoke"; failures=$((failures + 1)); }
  status=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $device_token" \
    -H "Content-Type: application/json" --data-binary '{}' "http://127.0.0.1:$port/v1/fetchAllZones")
  [ "$status" = 401 ] || { echo "FAIL: a revoked device: HTTP $status (want 401)"; failures=$((failures + 1)); }
  kill "$pid"; wait "$pid"; pid=""

  # A folder made beforehand 0755 (as a package or systemd makes it), with a
  # database file 0644 from before: the folder becomes 0700, every database
  # file 0600, the -wal and -shm made while serving too.
  pairdata="$work/premade"
  mkdir -m 0755 "$pairdata"
  : >"$pairdata/accounts.sqlite"; chmod 0644 "$pairdata/accounts.sqlite"
  start "$work/premade.out" --data "$pairdata" --port 0
  pair U D
  call modifyZones '{"save":[{"zone":"Z","owner":"__defaultOwner__"}]}' >/dev/null
  call modifyRecords '{"policy":2,"save":[{"type":"T","id":{"name":"r0","zone":"Z","owner":"__defaultOwner__"},"fields":[["k",{"string":"first"}]]}]}' >/dev/null
  [ "$(stat -c %a "$pairdata")" = 700 ] || { echo "FAIL: the data folder is $(stat -c %a "$pairdata")"; failures=$((failures + 1)); }
  for f in "$pairdata"/*; do
    [ -d "$f" ] && continue
    [ "$(stat -c %a "$f")" = 600 ] || { echo "FAIL: $f is $(stat -c %a "$f")"; failures=$((failures + 1)); }
  done
  [ -e "$pairdata/cloud.sqlite-wal" ] && [ -e "$pairdata/accounts.sqlite-shm" ] ||
    { echo "FAIL: no -wal/-shm while serving:"; ls -l "$pairdata"; failures=$((failures + 1)); }
  # The start line of the log says what the daemon serves.
  grep -q "vexil-cloud-daemon: .* started: http://127.0.0.1:$port; colours in $pairdata; accounts in $pairdata/accounts.sqlite" \
    "$work/premade.out" || { echo "FAIL: no start line:"; cat "$work/premade.out"; failures=$((failures + 1)); }

  # A backup made while the daemon writes is one consistent state; put
  # back (with the daemon stopped), it serves the records and the devices it
  # held, and keeps the database it replaced.
  i=1
  while [ "$i" -le 12 ]; do
    call modifyRecords "{\"policy\":2,\"save\":[{\"type\":\"T\",\"id\":{\"name\":\"w$i\",\"zone\":\"Z\",\"owner\":\"__defaultOwner__\"},\"fields\":[[\"k\",{\"string\":\"$i\"}]]}]}" >/dev/null
    i=$((i + 1))
  done &
  writer=$!
  "$daemon" --data "$pairdata" backup "$work/during" >"$work/backup.out" 2>&1 ||
    { echo "FAIL: backup while serving:"; cat "$work/backup.out"; failures=$((failures + 1)); }
  wait "$writer"
  "$daemon" --data "$pairdata" backup "$work/kept" >/dev/null 2>&1 || { echo "FAIL: backup"; failures=$((failures + 1)); }
  [ "$(stat -c %a "$work/kept")/$(stat -c %a "$work/kept/cloud.sqlite")" = 700/600 ] ||
    { echo "FAIL: the backup is readable by others"; failures=$((failures + 1)); }
  call fetchZoneChanges '{"zone":{"zone":"Z","owner":"__defaultOwner__"}}' >"$work/at-backup"
  kept_token="$device_token"
  call modifyRecords '{"policy":2,"save":[{"type":"T","id":{"name":"later","zone":"Z","owner":"__defaultOwner__"},"fields":[["k",{"string":"later"}]]}]}' >/dev/null
  pair U E
  expect 1 "stop it before putting a backup back" --data "$pairdata" restore "$work/kept"
  kill "$pid"; wait "$pid"; pid=""
  "$daemon" --data "$pairdata" restore "$work/kept" >"$work/restore.out" 2>&1 ||
    { echo "FAIL: restore:"; cat "$work/restore.out"; failures=$((failures + 1)); }
  start "$work/restored.out" --data "$pairdata" --port 0
  device_token="$kept_token"
  call fetchZoneChanges '{"zone":{"zone":"Z","owner":"__defaultOwner__"}}' >"$work/restored"
  if [ "$(cat "$work/at-backup")" != "$(cat "$work/restored")" ] || ! grep -q '"w12"' "$work/restored"; then
    echo "FAIL: the restored records differ:"; cat "$work/at-backup" "$work/restored"; failures=$((failures + 1))
  fi
  [ "$("$daemon" --data "$pairdata" devices)" = "$(printf 'U\tD')" ] ||
    { echo "FAIL: restored devices:"; "$daemon" --data "$pairdata" devices; failures=$((failures + 1)); }
  replaced=$(sed -n 's/.*replaced is kept in \(.*\)\.$/\1/p' "$work/restore.out")
  [ -n "$replaced" ] && [ -s "$replaced/cloud.sqlite" ] && [ -s "$replaced/accounts.sqlite" ] ||
    { echo "FAIL: the replaced database was not kept:"; cat "$work/restore.out"; failures=$((failures + 1)); }
  kill "$pid"; wait "$pid"; pid=""
  # The backup made during the writes serves as well, from a new folder.
  "$daemon" --data "$work/elsewhere" restore "$work/during" >/dev/null 2>&1 ||
    { echo "FAIL: restore into a new folder"; failures=$((failures + 1)); }
  start "$work/elsewhere.out" --data "$work/elsewhere" --port 0
  call fetchZoneChanges '{"zone":{"zone":"Z","owner":"__defaultOwner__"}}' >"$work/during.json"
  grep -q '"first"' "$work/during.json" ||
    { echo "FAIL: the backup made while serving:"; cat "$work/during.json"; failures=$((failures + 1)); }
  kill "$pid"; wait "$pid"; pid=""
  pairdata=""
fi
expect 2 "add-user takes a user name" add-user
expect 1 "invalid user name" --data "$work/cloud" add-user "a b"
expect 1 "has no paired device 'nope'" --data "$work/cloud" revoke U nope
expect 2 "--cert and --key go together" --cert "$work/x"
expect 1 "cannot use the certificate" --memory --port 0 --cert "$work/missing.pem" --key "$work/missing.key"
expect 1 "cannot resolve" --host no-such-host.invalid --port 0

# A daemon on every address warns; a second one on a port in use fails and
# says why.
"$daemon" --memory --host 0.0.0.0 --port 0 >"$work/first" 2>&1 &
pid=$!
tries=0
until grep -q "listening on" "$work/first"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "FAIL: the first daemon did not start:"; cat "$work/first"; exit 1
  fi
  sleep 0.05
done
port=$(sed -n 's/.*listening on http:\/\/0\.0\.0\.0:\([0-9]*\)$/\1/p' "$work/first")
if ! grep -q "warning: listening on 0.0.0.0, not a loopback address" "$work/first"; then
  echo "FAIL: no warning for 0.0.0.0:"; cat "$work/first"; failures=$((failures + 1))
fi
expect 1 "cannot listen on 127.0.0.1 port $port: Address already in use" --memory --port "$port"

[ "$failures" -eq 0 ] && echo "all cases passed"
[ "$failures" -eq 0 ]
