#!/bin/sh
# Runs a test program in namespaces of its own: a network namespace with only loopback up (the
# tunnel's engine listens on its fixed health port), a process namespace in which the test program
# is process 1 (a child whose parent ends is then adopted by process 1, whatever reaper the
# machine has), and a mount namespace in which the directory of the code-signing anchors is a
# private tmpfs holding a copy of the machine's anchors file (the first argument), so that tests
# may trust more anchors without touching the machine's.
set -eu
anchors=$1
shift
# Listing the tests (at build time) needs no namespace.
for argument in "$@"; do
  if [ "$argument" = "--gtest_list_tests" ]; then exec "$@"; fi
done
if [ ! -r "$anchors" ]; then
  echo "isolated: no code-signing anchors at $anchors; run scripts/setup.sh" >&2
  exit 1
fi
for flags in "" "--map-root-user"; do
  # shellcheck disable=SC2086
  if unshare $flags --net --mount --pid --fork --mount-proc --propagation private true 2>/dev/null
  then
    # shellcheck disable=SC2016,SC2086
    exec unshare $flags --net --mount --pid --fork --mount-proc --propagation private sh -c '
      anchors=$1; shift
      saved=$(cat "$anchors")
      mount -t tmpfs -o mode=0755 vantorq-test-anchors "$(dirname "$anchors")"
      printf "%s\n" "$saved" > "$anchors"
      chmod 0644 "$anchors"
      ip link set lo up
      exec "$@"' sh "$anchors" "$@"
  fi
done
echo "isolated: the tests need network, process and mount namespaces (unshare)" >&2
exit 1
