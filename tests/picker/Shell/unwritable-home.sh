#!/bin/sh
# vexil with a home it cannot write: the alert names the cause, and the one
# copy per home still holds, its lock kept in the session's runtime folder.
#   unwritable-home.sh <vexil>
vexil="$1"
work=$(mktemp -d) || exit 1
trap 'kill $first 2>/dev/null; rm -rf "$work"' EXIT
# A plain file where the home's folders would go: nothing below it can be made
# (root writes anywhere, so permissions alone would not stop this test's user).
: >"$work/blocked"
mkdir -m 0700 "$work/run"
export VEXIL_BACKEND=headless VEXIL_HOME="$work/blocked/home" XDG_RUNTIME_DIR="$work/run"
"$vexil" >"$work/out1" 2>"$work/err1" &
first=$!
# Launched once the library's alert is out (the headless display writes alerts
# on standard error); 10 s at most.
i=0
until grep -q "colour library cannot be opened" "$work/err1"; do
  i=$((i + 1))
  if [ $i -gt 200 ] || ! kill -0 $first 2>/dev/null; then
    echo "FAIL: vexil did not launch"; cat "$work/out1" "$work/err1"; exit 1
  fi
  sleep 0.05
done
grep -q "cannot be created (Not a directory)" "$work/err1" ||
  { echo "FAIL: the alert does not name the cause"; cat "$work/err1"; exit 1; }
ls "$work/run" | grep -q '^vexil-.*\.lock$' || { echo "FAIL: no lock in the runtime folder"; ls -la "$work/run"; exit 1; }
# A second copy finds the first and leaves at once.
timeout 10 "$vexil" >"$work/out2" 2>"$work/err2"
status=$?
[ $status -eq 0 ] || { echo "FAIL: the second copy ended with $status"; cat "$work/out2" "$work/err2"; exit 1; }
grep -q "Vexil is already running" "$work/out2" || { echo "FAIL: a second copy started"; cat "$work/out2"; exit 1; }
kill -TERM $first
wait $first
echo "one copy per unwritable home, the cause named"
