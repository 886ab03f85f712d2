#!/bin/sh
# The shipped daemon carries none of the server's test hooks: they live in
# CloudServerTesting, which only the tests and vexil-sync-soak link.
# Usage: no-test-hooks.sh NM DAEMON
nm=$1
daemon=$2
symbols=$("$nm" -C "$daemon") || { echo "cannot read the symbols of $daemon" >&2; exit 1; }
found=$(printf '%s\n' "$symbols" | grep -E 'CloudKit::CloudServer::(injectError|dropReplies|clearFaults|setAccountStatus|setOffline|holdPushes|releasePushes|expireZoneTokens|expireDatabaseTokens)\(')
if [ -n "$found" ]; then
    echo "$daemon carries the server's test hooks:" >&2
    printf '%s\n' "$found" >&2
    exit 1
fi
exit 0
