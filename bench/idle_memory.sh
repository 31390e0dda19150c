#!/usr/bin/env bash
# Private memory of the signed-in idle launcher against the demo backend, beside a bare
# WebKitGTK window that shows the same embedded page (served by page-server). Both run
# over the same MINUTES, each on a private Xvfb display with a D-Bus session of its own;
# the launcher's session has an unlocked keyring of its own holding a device of
# demo_player's that the demo backend trusts, so the page signs demo_player in at start,
# as it does after a restart. Every INTERVAL seconds (default 5) each process of each
# tree is read: Private_Clean + Private_Dirty of /proc/PID/smaps_rollup, and its
# Anonymous part. Printed per process and per tree: the private memory at the first look
# after SKIP minutes (default 5) and at the last, and the growth an hour as the
# least-squares slope of the looks from SKIP minutes on, and over the later half of that
# span (a growth that levels off shows there as none); the same slopes of the anonymous
# part; then the launcher's web process and tree against the bare window's, and the
# ratios. A library page counts as private only while no other process maps it, so
# WebKit processes that start or end elsewhere on the machine move the private figure by
# megabytes; the anonymous part does not move with them, so run on a quiet machine and
# read the two side by side. The web process swings by about 0.4 MB for seconds at a time
# as polls are answered and collections run; a look a minute, in step with the 15 s polls,
# turns the drift of their phase into a slope of a megabyte an hour either way, so the
# looks come often and the fit averages over the swings. The web engine runs as the
# launcher runs it (JIT on); its warm-up is part of what a run sees, so where 30 minutes
# cannot tell, run 60.
# Usage: bench/idle_memory.sh [build folder, default build-demo] [minutes, default 30]
# SAMPLES=FILE keeps every look as "seconds tree pid program kB anonymous-kB" lines.
# The build folder is configured as scripts/run configures build-demo and has the targets
# demo-launcher, brantover-fake-backend, page-server and bare-page-window.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/idle_common.sh
build=${1:-build-demo}
minutes=${2:-30}
interval=${INTERVAL:-5}
skip=${SKIP:-5}

port=$(sed -n 's|^BRANTOVER_DEMO_PORT:[A-Z]*=\([0-9]*\)$|\1|p' "$build/CMakeCache.txt")
[ -n "$port" ] || { echo "$build has no demo backend port" >&2; exit 2; }
endpoint="https://127.0.0.1:$port/"
work=$(mktemp -d)
samples=${SAMPLES:-$work/samples}
: > "$samples"
servers=()

# The programs end first: each wrapper then takes its display, bus and keyring down itself.
cleanup() {
  for f in "$work"/*.pid; do [ -e "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  for p in "${servers[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts `name`'s program (the command after the name) on a display and bus of its own
# and waits until it runs; its process id is then in $work/name.pid.
start() {
  local name=$1; shift
  mkdir "$work/$name.home"
  HOME=$work/$name.home xvfb-run -a -s "-screen 0 1920x1080x24" "$@" >/dev/null 2>&1 &
  await_pid "$name" $! "$work/$name.pid"
}

# One look at every process of the tree of `pid`: "seconds tree pid program kB anon-kB".
look() {
  local seconds=$1 tree=$2 pid=$3 p program kb
  for p in $(tree_pids "$pid"); do
    program=$(tr '\0' '\n' < "/proc/$p/cmdline" 2>/dev/null | head -n 1) || continue
    kb=$(awk '/^Private_(Clean|Dirty):/ { s += $2 } /^Anonymous:/ { a = $2 } END { print s + 0, a + 0 }' \
      "/proc/$p/smaps_rollup" 2>/dev/null) || continue
    [ -n "$program" ] && [ "${kb% *}" -gt 0 ] && echo "$seconds $tree $p ${program##*/} $kb"
  done
}

# A demo backend that already answers on the port is used, so that several runs at once
# share one; else this run starts its own.
curl_backend() { curl -fsS --cacert "$build"/test-pki/ca.pem "$@"; }
answers() { curl_backend -o /dev/null "${endpoint}api/launcher/server-status" 2>/dev/null; }
if ! answers; then
  "$build"/brantover-fake-backend --port "$port" --tls "$build"/test-pki >/dev/null 2>&1 &
  servers+=($!)
  for _ in $(seq 100); do answers && break; sleep 0.1; done
fi
coproc server { "$build"/page-server; }
servers+=("$server_PID")
read -r page_port <&"${server[0]}"

# demo_player's device, registered and confirmed as the launcher's sign-in does it (the
# demo backend trusts a device once it is polled), kept the way the launcher keeps it.
device=$(curl_backend -X POST -H 'Content-Type: application/json' \
  -d '{"label":"bench","password":"demo-password-123","username":"demo_player"}' "${endpoint}api/auth/devices")
device_id=$(jq -r .deviceId <<<"$device")
curl_backend -o /dev/null -H "Authorization: Bearer $(jq -r .pollingToken <<<"$device")" "${endpoint}api/auth/devices/$device_id"
record=$(jq -c --arg e "$endpoint" '{deviceId, secret: .deviceCredential, endpoint: $e, revokePending: false}' <<<"$device")
identifier=$(sed -n 's|^set(DEMO_APP_IDENTIFIER "\(.*\)")$|\1|p' tests/CMakeLists.txt)
account="BRANTOVER:Launcher:Device:v1:$(printf %s "$endpoint" | sha256sum | cut -d' ' -f1)"

start ours tests/support/with-keyring bash -c '
  printf %s "$1" | secret-tool store --label=bench service "$2" account "$3"
  echo $$ > "$4.tmp"; mv "$4.tmp" "$4"; shift 4; exec "$@"' _ \
  "$record" "$identifier.device.v1" "$account" "$work/ours.pid" "$build"/demo/tindervalley-launcher
start bare dbus-run-session -- bash -c 'echo $$ > "$1.tmp"; mv "$1.tmp" "$1"; shift; exec "$@"' _ \
  "$work/bare.pid" "$build"/bare-page-window "http://127.0.0.1:$page_port/"
ours_pid=$(cat "$work/ours.pid")
bare_pid=$(cat "$work/bare.pid")

begin=$(date +%s)
for ((at = 0; at <= minutes * 60; at += interval)); do
  now=$(date +%s)
  [ $((begin + at)) -le "$now" ] || sleep $((begin + at - now))
  kill -0 "$ours_pid" 2>/dev/null || { echo "the launcher ended during the run" >&2; exit 1; }
  kill -0 "$bare_pid" 2>/dev/null || { echo "the bare window ended during the run" >&2; exit 1; }
  { look "$at" ours "$ours_pid"; look "$at" bare "$bare_pid"; } >> "$samples"
done

echo "private memory (Private_Clean + Private_Dirty), a look every ${interval} s over ${minutes} min, both at once;"
echo "growth an hour: least-squares slope of the looks from ${skip} min on, and of those in the later half of that span"
echo "(whether it levels off); then the same two slopes of its anonymous part"
awk -v from=$((skip * 60)) -v half=$(((skip * 60 + minutes * 60) / 2)) '
  # Least-squares sums per series; first and last are the looks at its earliest and latest time.
  function add(key, t, mb) {
    if (!(key in n)) { t0[key] = t; first[key] = mb; t1[key] = t; last[key] = mb }
    if (t < t0[key]) { t0[key] = t; first[key] = mb }
    if (t >= t1[key]) { t1[key] = t; last[key] = mb }
    n[key]++; sx[key] += t; sy[key] += mb; sxx[key] += t * t; sxy[key] += t * mb
  }
  function fit(key,   d) {
    d = n[key] * sxx[key] - sx[key] * sx[key]
    return d > 0 ? (n[key] * sxy[key] - sx[key] * sy[key]) / d * 3600 : 0
  }
  # Each series is fitted whole and over its later half, for the private memory and for
  # its anonymous part.
  function both(key, t, mb, anon) {
    if (!(key in n)) order[++keys] = key
    add(key, t, mb); add("anon " key, t, anon)
    if (t >= half) { add("late " key, t, mb); add("late anon " key, t, anon) }
  }
  function row(tree, what, pid, key) {
    printf "%-5s %-24s %8s %10.1f %10.1f %+12.2f %+12.2f %+12.2f %+12.2f\n", tree, what, pid, first[key], last[key],
      fit(key), fit("late " key), fit("anon " key), fit("late anon " key)
  }
  # A growth ratio means nothing against an anchor that stays flat.
  function ratio(a, b) { return b >= 0.05 ? sprintf("%.2f", a / b) : "n/a (the anchor grows under 0.05)" }
  $1 >= from {
    mb = $5 / 1024; anon = $6 / 1024
    both($2 " " $4 " " $3, $1, mb, anon)
    tree[$2 SUBSEP $1] += mb; tree_anon[$2 SUBSEP $1] += anon
    if ($4 == "WebKitWebProcess") { web[$2 SUBSEP $1] += mb; web_anon[$2 SUBSEP $1] += anon }
  }
  END {
    for (k in tree) { split(k, p, SUBSEP); both(p[1] " tree", p[2], tree[k], tree_anon[k]) }
    for (k in web) { split(k, p, SUBSEP); both(p[1] " web", p[2], web[k], web_anon[k]) }
    printf "%-5s %-24s %8s %10s %10s %12s %12s %12s %12s\n", "tree", "process", "pid", "first MB", "last MB",
      "MB an hour", "later half", "anon MB/h", "anon later"
    for (i = 1; i <= keys; i++) {
      split(order[i], p, " ")
      if (p[3] != "") row(p[1], p[2], p[3], order[i])
    }
    row("ours", "(whole tree)", "", "ours tree")
    row("bare", "(whole tree)", "", "bare tree")
    ow = fit("ours web"); bw = fit("bare web"); ot = fit("ours tree"); bt = fit("bare tree")
    printf "web process growth: ours (launcher) %+.2f MB/h, anchor (bare WebKitGTK window, same page) %+.2f MB/h, ratio %s  [goal ours <= 0.50 MB/h: %s]\n",
      ow, bw, ratio(ow, bw), (ow <= 0.5 ? "met" : "NOT met")
    printf "web process growth over the later half: ours %+.2f MB/h, anchor %+.2f MB/h\n", fit("late ours web"), fit("late bare web")
    printf "web process anonymous growth: ours %+.2f MB/h (later half %+.2f), anchor %+.2f MB/h (later half %+.2f)\n",
      fit("anon ours web"), fit("late anon ours web"), fit("anon bare web"), fit("late anon bare web")
    printf "tree growth: ours %+.2f MB/h, anchor %+.2f MB/h, ratio %s; private memory at the end: ours %.1f MB, anchor %.1f MB, ratio %s\n",
      ot, bt, ratio(ot, bt), last["ours tree"], last["bare tree"], ratio(last["ours tree"], last["bare tree"])
  }' "$samples"
