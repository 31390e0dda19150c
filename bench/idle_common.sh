# Shared by the idle benches (sourced, not run).

# Waits until the program started under `wrapper` has written its process id to `pidfile`,
# and stops the bench when the wrapper ends first.
await_pid() {
  local name=$1 wrapper=$2 pidfile=$3
  until [ -e "$pidfile" ]; do
    kill -0 "$wrapper" 2>/dev/null || { echo "$name did not start under xvfb-run" >&2; exit 1; }
    sleep 0.1
  done
}

# The process ids of `root` and of everything under it.
tree_pids() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END { keep[root] = 1; changed = 1
          while (changed) { changed = 0
            for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } }
          for (p in keep) print p }'
}
