#!/bin/sh
# Runs a test program in a mount namespace of its own in which the directory of the code-signing
# anchors (the first argument) is a fresh, empty tmpfs owned by root: the tests write the anchors
# they need there, and the machine's own anchors stay untouched. Not root: a user namespace maps
# the caller to root. Without namespaces the tests cannot run, and this says so.
set -eu
anchors_dir=$1
shift
# Listing the tests (at build time) touches no anchors and needs no namespace.
for argument in "$@"; do
  if [ "$argument" = "--gtest_list_tests" ]; then exec "$@"; fi
done
if [ ! -d "$anchors_dir" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    mkdir -p "$anchors_dir"
  else
    echo "private-anchors: $anchors_dir does not exist; run scripts/setup.sh" >&2
    exit 1
  fi
fi
for flags in "--mount" "--mount --map-root-user"; do
  # shellcheck disable=SC2086
  if unshare $flags --propagation private true 2>/dev/null; then
    # shellcheck disable=SC2086
    exec unshare $flags --propagation private sh -c \
      'mount -t tmpfs -o mode=0755 vantorq-test-anchors "$0" && exec "$@"' "$anchors_dir" "$@"
  fi
done
echo "private-anchors: no mount namespace available; the code-signing tests need one" >&2
exit 1
