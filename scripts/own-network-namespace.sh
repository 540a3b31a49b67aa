#!/bin/sh
# Runs a test program in a network namespace of its own, with only loopback up. The engine listens
# on its fixed health port (31808); in a namespace of its own that port belongs to this test run
# alone, whatever else on the machine (another checkout's tests, a running tunnel) listens on it.
# Without namespaces (no unshare, or not permitted) the program runs as it is, and says so.
set -eu
if command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1; then
  for flags in "--net" "--net --map-root-user"; do
    # shellcheck disable=SC2086
    if unshare $flags true 2>/dev/null; then
      # shellcheck disable=SC2086
      exec unshare $flags sh -c 'ip link set lo up && exec "$@"' sh "$@"
    fi
  done
fi
echo "own-network-namespace: no namespace available; running in the machine's own" >&2
exec "$@"
