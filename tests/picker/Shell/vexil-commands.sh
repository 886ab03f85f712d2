#!/bin/sh
# `vexil --pick` and the other commands reach the running copy over a private
# session bus; two commands started together leave one copy, which takes both.
#   vexil-commands.sh <vexil>
if [ -z "$VEXIL_COMMANDS_BUS" ]; then
  command -v dbus-run-session >/dev/null || { echo "SKIP: no dbus-run-session"; exit 0; }
  VEXIL_COMMANDS_BUS=1 exec dbus-run-session -- sh "$0" "$@"
fi
vexil="$1"
work=$(mktemp -d) || exit 1
pids=""
trap 'for p in $pids; do kill $p 2>/dev/null; done; rm -rf "$work"' EXIT
export VEXIL_BACKEND=headless VEXIL_HOME="$work/home"
fail() { echo "FAIL: $1"; for f in "$work"/*.out "$work"/*.err; do echo "== $f"; cat "$f"; done; exit 1; }
# Waits (10 s at most) until `$1` holds `$2`.
await() {
  i=0
  until grep -q "$2" "$1" 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 200 ] && return 1; sleep 0.05
  done
}
running() { kill -0 "$1" 2>/dev/null; }

# Two commands at once, no copy running: one becomes the copy, the other hands over.
"$vexil" --pick >"$work/a.out" 2>"$work/a.err" & a=$!
"$vexil" --pick >"$work/b.out" 2>"$work/b.err" & b=$!
pids="$a $b"
i=0
while running $a && running $b; do
  i=$((i + 1)); [ $i -gt 200 ] && fail "both commands still run after 10 s"; sleep 0.05
done
if running $a; then copy=$a; other=$b; log="$work/a"; else copy=$b; other=$a; log="$work/b"; fi
wait $other || fail "the command that handed over ended with $?"
running $copy || fail "no copy kept running"
await "$log.err" "Pick, asked by another process" || fail "the copy never took the second pick"
await "$log.out" "Update menu done" || fail "the copy did not finish launching"

# Later commands go to the same copy and end at once.
for option in --library --preferences; do
  "$vexil" $option >"$work/c.out" 2>"$work/c.err" || fail "vexil $option ended with $?"
done
await "$log.err" "ShowLibrary, asked by another process" || fail "--library did not reach the copy"
await "$log.err" "ShowPreferences, asked by another process" || fail "--preferences did not reach the copy"
"$vexil" >"$work/d.out" 2>"$work/d.err" || fail "a plain second start ended with $?"
grep -q "already running" "$work/d.out" || fail "a plain second start did not say a copy runs"
await "$log.err" "Show, asked by another process" || fail "a plain second start did not bring the copy forward"
running $copy || fail "the copy ended"

# The copy ends; the next command starts a new one, which performs it itself.
kill -TERM $copy
wait $copy || fail "the copy ended with $? after SIGTERM"
"$vexil" --library >"$work/e.out" 2>"$work/e.err" & e=$!
pids="$e"
await "$work/e.out" "Update menu done" || fail "--library with no copy running did not start one"
running $e || fail "the started copy ended"
kill -TERM $e
wait $e || fail "the started copy ended with $? after SIGTERM"
echo "commands reached the running copy"
