#!/usr/bin/env bash
# CPU of the idle launcher against the demo backend, beside a bare WebKitGTK window that
# shows the same embedded page (served by page-server): each process tree's
# utime+stime (with its reaped children's) from /proc, over SECONDS after SETTLE seconds
# of start-up, as a share of one core. Runs on a private Xvfb display unless one is set.
# Usage: bench/idle_cpu.sh [build folder, default build-demo] [seconds, default 60]
# The build folder is configured as scripts/run configures build-demo and has the targets
# demo-launcher, brantover-fake-backend, page-server and bare-page-window.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-demo}
seconds=${2:-60}
settle=${SETTLE:-10}

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$0" "$@"
fi

port=$(sed -n 's|^BRANTOVER_DEMO_PORT:[A-Z]*=\([0-9]*\)$|\1|p' "$build/CMakeCache.txt")
[ -n "$port" ] || { echo "$build has no demo backend port" >&2; exit 2; }
launcher=$build/demo/tindervalley-launcher
ticks_per_s=$(getconf CLK_TCK)

# The clock ticks spent by `root` and every process under it.
tree_ticks() {
  local root=$1 pids
  pids=$(ps -e -o pid=,ppid= | awk -v root="$root" '
    { parent[$1] = $2 }
    END { keep[root] = 1; changed = 1
          while (changed) { changed = 0
            for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } }
          for (p in keep) print p }')
  for p in $pids; do
    # Fields after the command name: utime, stime, cutime, cstime are the 12th to 15th.
    sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{ print $12 + $13 + $14 + $15 }'
  done | awk '{ s += $1 } END { print s + 0 }'
}

tree_size() {
  ps -e -o pid=,ppid= | awk -v root="$1" '{ parent[$1] = $2 } END { keep[root] = 1; changed = 1
    while (changed) { changed = 0; for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } }
    print length(keep) }'
}

# Share of one core, in per cent, that the tree of `pid` used over the measured window,
# and the number of processes in the tree.
measure() {
  local pid=$1 before after
  sleep "$settle"
  before=$(tree_ticks "$pid")
  sleep "$seconds"
  after=$(tree_ticks "$pid")
  awk -v a="$after" -v b="$before" -v t="$ticks_per_s" -v s="$seconds" -v n="$(tree_size "$pid")" \
    'BEGIN { printf "%.3f %d", (a - b) / t / s * 100, n }'
}

home=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

"$build"/brantover-fake-backend --port "$port" --tls "$build"/test-pki >/dev/null 2>&1 &
pids+=($!)
HOME=$home "$launcher" >/dev/null 2>&1 &
ours_pid=$!
pids+=("$ours_pid")
read -r ours ours_size <<<"$(measure "$ours_pid")"
kill "$ours_pid"
wait "$ours_pid" 2>/dev/null || true

coproc server { "$build"/page-server; }
pids+=("$server_PID")
read -r page_port <&"${server[0]}"
HOME=$home "$build"/bare-page-window "http://127.0.0.1:$page_port/" >/dev/null 2>&1 &
bare_pid=$!
pids+=("$bare_pid")
read -r bare bare_size <<<"$(measure "$bare_pid")"

echo "idle CPU over ${seconds} s after ${settle} s of start-up, share of one core:"
awk -v o="$ours" -v b="$bare" -v on="$ours_size" -v bn="$bare_size" 'BEGIN {
  r = b > 0 ? o / b : 0
  printf "ours (launcher, %d processes) %.3f %%, anchor (bare WebKitGTK window, same page, %d processes) %.3f %%, ratio %.2f  [goal <= 1.50: %s]\n",
    on, o, bn, b, r, (r <= 1.5 ? "met" : "NOT met") }'
