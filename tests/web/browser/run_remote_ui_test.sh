#!/usr/bin/env bash
# Runs the remote-trade UI test in headless Chromium: the real fenwox-market,
# a seller node with the example worker (the test grants its sell mandate
# through the seller's UI) and a buyer node funded through the market's
# deposit command, all in a scratch folder on free ports. Usage:
#   run_remote_ui_test.sh <fenwox-client> <fenwox-example-worker> <fenwox-market>
#
# Everything runs in a private network namespace whose loopback carries the
# buyer's work to the seller's external port at a limited rate, so that the
# transmission lasts several refreshes of the UI and the progress bar can
# be seen between its ends on any machine. Where no such namespace can be
# made (no user namespaces, no tc), the test is skipped (exit 77).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/browser_env.sh"

# The rate of the seller's link and the size of the work: 4 MiB at 4 Mbit/s
# take about 8 s, four refreshes of the home page.
rate=4mbit
work_bytes=$((4 << 20))

if [ -z "${FENWOX_REMOTE_UI_NETNS:-}" ]; then
  require_browser  # installs playwright-core while the network is at hand
  if [ "$(id -u)" = 0 ]; then ns=(unshare -n); else ns=(unshare -r -n); fi
  command -v tc >/dev/null && command -v ip >/dev/null || { echo "tc or ip (iproute2) is missing; skipping"; exit 77; }
  "${ns[@]}" true 2>/dev/null || { echo "no private network namespace can be made; skipping"; exit 77; }
  exec "${ns[@]}" env FENWOX_REMOTE_UI_NETNS=1 bash "$0" "$@"
fi

node_bin=$1
worker_bin=$2
market_bin=$3
work=$(mktemp -d)
pids=()
cleanup() {
  local status=$?
  if [ $status -ne 0 ] && [ $status -ne 77 ]; then
    for f in market seller buyer worker deposit; do
      [ -e "$work/$f.log" ] && { echo "--- $f log"; tail -n 60 "$work/$f.log"; }
    done
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap "exit 143" TERM INT
# Nothing of the test reaches the real home: the nodes keep their keys in
# their -datadir, Chromium its profile and caches under this HOME.
export HOME="$work/home"
mkdir -p "$HOME"

ip link set lo up
market_port=$(free_port)
seller_port=$(free_port)
seller_ext=$(free_port)
buyer_port=$(free_port)

# Only packets to the seller's external port (the work going out) pass the
# rate limit; everything else on the loopback takes the unlimited class.
# Send buffers of at most 256 KiB keep what the buyer counts as sent close
# to what has crossed the link.
shape() {
  echo "4096 16384 262144" >/proc/sys/net/ipv4/tcp_wmem &&
    tc qdisc add dev lo root handle 1: htb default 10 &&
    tc class add dev lo parent 1: classid 1:10 htb rate 100gbit quantum 200000 &&
    tc class add dev lo parent 1: classid 1:30 htb rate "$rate" ceil "$rate" burst 256k quantum 60000 &&
    tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport "$seller_ext" 0xffff flowid 1:30
}
shape 2>"$work/tc.log" || { echo "cannot limit the loopback's rate; skipping"; cat "$work/tc.log"; exit 77; }

fee="BTC 0.0001"
"$market_bin" -listen "127.0.0.1:$market_port" -db "$work/market.db" -keyfile "$work/trusted.wif" -fee "$fee" \
  >"$work/market.log" 2>&1 &
pids+=($!)
trusted=$(await_line "$work/market.log" 'Trusted account: [1-9A-HJ-NP-Za-km-z]+' | cut -d' ' -f3)
await_line "$work/market.log" 'Listening on' >/dev/null

market="http://127.0.0.1:$market_port/"
"$node_bin" -datadir "$work/seller" -intport "$seller_port" -extport "$seller_ext" -extaddr 127.0.0.1 \
  -fenwoxurl "$market" -trusted-account "$trusted" >"$work/seller.log" 2>&1 &
pids+=($!)
"$node_bin" -datadir "$work/buyer" -intport "$buyer_port" -fenwoxurl "$market" -trusted-account "$trusted" \
  >"$work/buyer.log" 2>&1 &
pids+=($!)
buyer=$(await_line "$work/buyer.log" 'Own Fenwox account: [1-9A-HJ-NP-Za-km-z]+' | cut -d' ' -f4)

# The node logs its settings before it listens: wait until it answers.
await_node() {
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$1/version" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the node on port $1 does not answer" >&2
  return 1
}
# Posts the form $2 to the UI at port $1; fails unless the node redirects.
post_form() {
  local code
  code=$(curl -sS -o /dev/null -w '%{http_code}' --data "$2" "http://127.0.0.1:$1/")
  [ "$code" = 303 ] || { echo "the node on port $1 answered $code to $2" >&2; return 1; }
}

await_node "$seller_port"
await_node "$buyer_port"
"$worker_bin" -node "http://127.0.0.1:$seller_port/" -port 0 -id remote-worker -article gzip >"$work/worker.log" 2>&1 &
pids+=($!)
await_line "$work/worker.log" 'Registered with' >/dev/null
post_form "$buyer_port" 'action=permit&type=BUY&articleid=gzip&price=BTC+0.002&tradesleft=10&usetradesleft=on&validminutes=60'
"$market_bin" -db "$work/market.db" -keyfile "$work/trusted.wif" deposit "$buyer" "BTC 1" "remote-ui-1" >"$work/deposit.log" 2>&1
head -c "$work_bytes" /dev/urandom >"$work/work.bin"

node "$here/remote_ui_test.mjs" "http://127.0.0.1:$buyer_port" "http://127.0.0.1:$seller_port" "$market" "$work/work.bin" "$work/result.gz" \
  "BTC 0.001" "$fee" "$work/chromium"
