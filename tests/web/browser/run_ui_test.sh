#!/usr/bin/env bash
# Runs the UI test in headless Chromium against the real node and the example
# worker. Usage: run_ui_test.sh <fenwox-client> <fenwox-example-worker>
#
# The node keeps its identity in the home directory that the user database
# names, so it runs in a mount namespace where that directory is an empty
# tmpfs; where no namespace can be made and no identity exists, the test is
# skipped (exit 77) rather than create one for the real user.
set -euo pipefail
node_bin=$1
worker_bin=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/browser_env.sh"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

require_browser

isolate=()
home_of() { getent passwd "$1" | cut -d: -f6; }
try_isolation() {
  local home=$1; shift
  local probe="$home/.fenwox-isolation-probe"
  if "$@" sh -c 'mount -t tmpfs fenwox-test-home "$0" && touch "$0/.fenwox-isolation-probe"' "$home" 2>/dev/null \
      && [ ! -e "$probe" ]; then
    isolate=("$@" sh -c 'mount -t tmpfs fenwox-test-home "$0" && exec "$@"' "$home")
    return 0
  fi
  rm -f "$probe"
  return 1
}
if [ "$(id -u)" = 0 ]; then
  try_isolation "$(home_of 0)" unshare -m || true
else
  try_isolation "$(home_of 0)" unshare -r -m || true
fi
if [ ${#isolate[@]} -eq 0 ] && [ ! -e "$(home_of "$(id -u)")/.fenwox-client/privatekey.wif" ]; then
  echo "no mount namespace for an empty home directory and no identity to read; skipping"; exit 77
fi

node_port=$(free_port)
worker_port=$(free_port)
market_port=$(free_port)
mkdir -p "$work/home"
python3 "$here/market_standin.py" "$market_port" >"$work/market.out" 2>"$work/market.log" &
pids+=($!)
for _ in $(seq 1 100); do
  [ -s "$work/market.out" ] && break
  sleep 0.1
done
trusted=$(head -n 1 "$work/market.out")
[ -n "$trusted" ] || { echo "the market stand-in did not start"; cat "$work/market.log"; exit 1; }
HOME="$work/home" "${isolate[@]}" "$node_bin" -intport "$node_port" -fenwoxurl "http://127.0.0.1:$market_port/" \
  -trusted-account "$trusted" >"$work/node.log" 2>&1 &
pids+=($!)
"$worker_bin" -node "http://127.0.0.1:$node_port/" -port "$worker_port" -id browser-worker -article gzip >"$work/worker.log" 2>&1 &
pids+=($!)

# The worker registers once the node serves; its log says so.
for _ in $(seq 1 300); do
  grep -q "Registered with" "$work/worker.log" && break
  sleep 0.1
done
grep -q "Registered with" "$work/worker.log" || { cat "$work/node.log" "$work/worker.log"; exit 1; }

# A buy matched with the worker's sell inside the node, which succeeds, and
# one whose bid the market refuses, which fails.
local_result=$(printf 'local work' | curl -sS -L --max-time 60 --data-binary @- "http://127.0.0.1:$node_port/buy/gzip" |
  gunzip -c) || true
[ "$local_result" = "local work" ] || { echo "the local buy failed: $local_result"; cat "$work/node.log"; exit 1; }
curl -s -o /dev/null --max-time 60 --data-binary "refused work" "http://127.0.0.1:$node_port/buy/refused-article?price=mBTC+1"

# A buy that waits for a seller that never comes: a running activity.
curl -s --data-binary "waiting work" "http://127.0.0.1:$node_port/buy/waiting-article" >/dev/null &
pids+=($!)

status=0
node "$here/ui_test.mjs" "http://127.0.0.1:$node_port" browser-worker waiting-article refused-article "$work/chromium" || status=$?
if [ $status -ne 0 ]; then
  echo "--- node log"; cat "$work/node.log"; echo "--- worker log"; cat "$work/worker.log"
  echo "--- market log"; cat "$work/market.log"
fi
exit $status
