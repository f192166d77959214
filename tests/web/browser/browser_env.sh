# What the browser tests share, sourced by their run scripts: the skip when
# Chromium is missing, playwright-core installed once from the committed
# lock file (under a lock, since CTest may start both tests at once), and
# free ports of 127.0.0.1.
# Expects `here` to name this folder; skipping exits with 77.

require_browser() {
  if ! command -v chromium >/dev/null && [ ! -x /usr/bin/chromium ]; then
    echo "chromium is not installed; skipping"; exit 77
  fi
  command -v node >/dev/null || { echo "node is not installed; skipping"; exit 77; }
  (
    flock 9
    if [ ! -d "$here/node_modules/playwright-core" ]; then
      cd "$here" && npm ci --no-audit --no-fund --loglevel=error
    fi
  ) 9>"${TMPDIR:-/tmp}/fenwox-browser-test-npm.lock" || { echo "cannot install playwright-core; skipping"; exit 77; }
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits until file $1 has a line matching the extended pattern $2 (at most
# 30 s); prints the first match. Fails with the file's end otherwise.
await_line() {
  local line
  for _ in $(seq 1 300); do
    if line="$(grep -m1 -oE -- "$2" "$1" 2>/dev/null)"; then
      echo "$line"
      return 0
    fi
    sleep 0.1
  done
  echo "no \"$2\" in $1:" >&2
  tail -n 20 "$1" >&2
  return 1
}
