#!/usr/bin/env bash
# CPU of the idle launcher against the demo backend, beside a bare WebKitGTK window that
# shows the same embedded page (served by page-server). Both run over the same minute,
# each on a private Xvfb display with a D-Bus session of its own, so neither sees the
# other's windows or messages. Each tree's CPU time over SECONDS after SETTLE seconds of
# start-up, as a share of one core: from a cgroup of its own when the cgroup2 hierarchy
# takes one (it holds every process and thread that ever ran in the tree, in
# microseconds), else from the clock ticks of the processes alive at each look.
# Usage: bench/idle_cpu.sh [build folder, default build-demo] [seconds, default 60]
# The build folder is configured as scripts/run configures build-demo and has the targets
# demo-launcher, brantover-fake-backend, page-server and bare-page-window.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/idle_common.sh
build=${1:-build-demo}
seconds=${2:-60}
settle=${SETTLE:-10}

port=$(sed -n 's|^BRANTOVER_DEMO_PORT:[A-Z]*=\([0-9]*\)$|\1|p' "$build/CMakeCache.txt")
[ -n "$port" ] || { echo "$build has no demo backend port" >&2; exit 2; }
ticks_per_s=$(getconf CLK_TCK)
work=$(mktemp -d)
servers=()
groups=()

# The programs end first: each wrapper then takes its display and bus down itself.
cleanup() {
  for f in "$work"/*.pid; do [ -e "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  for p in "${servers[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for g in "${groups[@]}"; do
    for _ in $(seq 50); do [ -n "$(cat "$g/cgroup.procs")" ] || break; sleep 0.1; done
    rmdir "$g" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

cgroup_root=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
for name in ours bare; do
  g="$cgroup_root/brantover-idle-$$-$name"
  if [ -n "$cgroup_root" ] && mkdir "$g" 2>/dev/null; then groups+=("$g"); fi
done
ours_group= bare_group=
if [ ${#groups[@]} -eq 2 ]; then ours_group=${groups[0]} bare_group=${groups[1]}; fi

# Starts `name`'s program on a display and bus of its own, in `group` when one is named,
# and waits until it runs; its process id is then in $work/name.pid.
start() {
  local name=$1 group=$2; shift 2
  mkdir "$work/$name.home"
  HOME=$work/$name.home xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    bash -c '[ -z "$1" ] || echo $$ > "$1/cgroup.procs" || true; echo $$ > "$2.tmp"; mv "$2.tmp" "$2"
             shift 2; exec "$@"' _ "$group" "$work/$name.pid" "$@" >/dev/null 2>&1 &
  await_pid "$name" $! "$work/$name.pid"
}

# Microseconds of CPU the tree of `pid` (or its cgroup, when it has one) has used so far.
used_us() {
  local pid=$1 group=$2
  if [ -n "$group" ]; then
    awk '$1 == "usage_usec" { print $2 }' "$group/cpu.stat"
    return
  fi
  for p in $(tree_pids "$pid"); do
    # Fields after the command name: utime, stime, cutime, cstime are the 12th to 15th.
    sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null | awk '{ print $12 + $13 + $14 + $15 }'
  done | awk -v t="$ticks_per_s" '{ s += $1 } END { printf "%.0f", s / t * 1e6 }'
}

tree_size() {
  if [ -n "$2" ]; then wc -l < "$2/cgroup.procs"; else tree_pids "$1" | wc -l; fi
}

"$build"/brantover-fake-backend --port "$port" --tls "$build"/test-pki >/dev/null 2>&1 &
servers+=($!)
coproc server { "$build"/page-server; }
servers+=("$server_PID")
read -r page_port <&"${server[0]}"

start ours "$ours_group" "$build"/demo/tindervalley-launcher
start bare "$bare_group" "$build"/bare-page-window "http://127.0.0.1:$page_port/"
ours_pid=$(cat "$work/ours.pid")
bare_pid=$(cat "$work/bare.pid")

sleep "$settle"
# Both trees are counted the same way: by their cgroups only when each holds its program.
if [ -z "$ours_group" ] || ! grep -qx "$ours_pid" "$ours_group/cgroup.procs" ||
   ! grep -qx "$bare_pid" "$bare_group/cgroup.procs"; then
  ours_group= bare_group=
fi
ours_before=$(used_us "$ours_pid" "$ours_group")
bare_before=$(used_us "$bare_pid" "$bare_group")
sleep "$seconds"
ours_after=$(used_us "$ours_pid" "$ours_group")
bare_after=$(used_us "$bare_pid" "$bare_group")
ours_size=$(tree_size "$ours_pid" "$ours_group")
bare_size=$(tree_size "$bare_pid" "$bare_group")
counted=$([ -n "$ours_group" ] && echo "cgroup CPU time" || echo "clock ticks of the live processes")

echo "idle CPU over ${seconds} s after ${settle} s of start-up, both at once, share of one core ($counted):"
awk -v oa="$ours_after" -v ob="$ours_before" -v ba="$bare_after" -v bb="$bare_before" -v s="$seconds" \
    -v on="$ours_size" -v bn="$bare_size" 'BEGIN {
  o = (oa - ob) / 1e4 / s; b = (ba - bb) / 1e4 / s
  r = b > 0 ? o / b : 0
  printf "ours (launcher, %d processes) %.3f %%, anchor (bare WebKitGTK window, same page, %d processes) %.3f %%, ratio %.2f  [goal <= 1.50: %s]\n",
    on, o, bn, b, r, (r <= 1.5 ? "met" : "NOT met") }'
