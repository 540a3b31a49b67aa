#!/bin/sh
# packaging/postinst on this machine, in a mount namespace of its own where /var/lib and /run are
# fresh tmpfs: it puts the anchors (root, 0644, directory 0755) and the state directory in place,
# a second run changes nothing, an existing anchors file is kept (with a warning when it lacks the
# product's anchor), and only "configure" does anything. The users and groups must already exist
# (scripts/setup.sh makes them): the test never creates them, it checks that they stay as they are.
# Usage: postinst_test.sh POSTINST_TEMPLATE
set -eu
template=$1

if [ -z "${VANTORQ_POSTINST_TEST_INSIDE:-}" ]; then
  if ! getent group vantorq >/dev/null || ! getent group vantorq-tunnel >/dev/null ||
    ! getent passwd vantorq-tunnel >/dev/null; then
    echo "postinst_test: skipped: the machine has no group vantorq or user vantorq-tunnel" \
      "(scripts/setup.sh makes them); the test would create them"
    exit 77
  fi
  export VANTORQ_POSTINST_TEST_INSIDE=1
  for flags in "--mount" "--mount --map-root-user"; do
    # shellcheck disable=SC2086
    if unshare $flags --propagation private true 2>/dev/null; then
      # shellcheck disable=SC2086
      exec unshare $flags --propagation private sh -c \
        'mount -t tmpfs -o mode=0755 t /var/lib && mount -t tmpfs -o mode=0755 t /run &&
         exec "$@"' sh "$0" "$@"
    fi
  done
  echo "postinst_test: no mount namespace available" >&2
  exit 1
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
work=/var/lib/postinst-test
anchors=$work/etc/codesign/anchors.pem
shipped=$work/shipped.pem
mkdir -p "$work"
sed -e "s|@VANTORQ_CODESIGN_ANCHORS@|$anchors|" -e "s|@VANTORQ_SHIPPED_ANCHORS@|$shipped|" \
  "$template" >"$work/postinst"
pem() { printf -- '-----BEGIN CERTIFICATE-----\n%s\n%s\n-----END CERTIFICATE-----\n' "$1" "$2"; }
pem MIIBshippedAnchorLineOne MIIBshippedAnchorLineTwo >"$shipped"
accounts() { sha256sum /etc/passwd /etc/group; }
snapshot() {
  find "$work/etc" /var/lib/vantorq -exec stat -c '%n %a %U:%G %i %s %Y' {} + | sort
  sha256sum "$anchors"
}
run() {  # run EXPECTED_EXIT ARGUMENTS...: the postinst's output goes to $work/output
  expected=$1
  shift
  set +e
  sh "$work/postinst" "$@" >"$work/output" 2>&1
  actual=$?
  set -e
  if [ "$actual" -ne "$expected" ]; then
    fail "postinst $* exited $actual (want $expected):"
    cat "$work/output" >&2
  fi
}
accounts_before=$(accounts)

# Only configure acts; an unknown action is an error.
run 0 abort-upgrade
if [ -e "$anchors" ] || [ -e /var/lib/vantorq ]; then fail "abort-upgrade changed something"; fi
run 1 triggered-elsewhere

# A machine without anchors or state directory.
run 0 configure
[ "$(stat -c '%a %U:%G' "$anchors" 2>&1)" = "644 root:root" ] ||
  fail "anchors: $(stat -c '%a %U:%G' "$anchors" 2>&1)"
[ "$(stat -c '%a %U:%G' "$(dirname "$anchors")" 2>&1)" = "755 root:root" ] ||
  fail "anchors' directory: $(stat -c '%a %U:%G' "$(dirname "$anchors")" 2>&1)"
cmp -s "$shipped" "$anchors" || fail "the anchors are not the shipped ones"
[ "$(stat -c '%a' /var/lib/vantorq/platform 2>&1)" = 755 ] ||
  fail "state directory: $(stat -c '%a' /var/lib/vantorq/platform 2>&1)"
for left in "$(dirname "$anchors")"/.anchors*; do
  if [ -e "$left" ]; then fail "a temporary file was left: $left"; fi
done

# Again: nothing changes (the anchors file is the same inode, untouched).
before=$(snapshot)
run 0 configure
[ "$(snapshot)" = "$before" ] || fail "a second run changed files"
if [ -s "$work/output" ]; then fail "a second run had something to say: $(cat "$work/output")"; fi

# An administrator's anchors file is kept: with other anchors only, a warning.
pem MIIBotherAnchorLineOne MIIBotherAnchorLineTwo >"$anchors"
cp "$anchors" "$work/other.pem"
run 0 configure
cmp -s "$work/other.pem" "$anchors" || fail "an existing anchors file was changed"
grep -q "does not hold the anchor this product was signed under" "$work/output" ||
  fail "no warning for anchors without the product's: $(cat "$work/output")"
# Holding it among others (wrapped otherwise), no warning.
{
  cat "$work/other.pem"
  printf -- '-----BEGIN CERTIFICATE-----\r\nMIIBshippedAnchorLineOne\r\nMIIBshippedAnchor\r\n'
  printf -- 'LineTwo\r\n-----END CERTIFICATE-----\r\n'
} >"$anchors"
run 0 configure
if [ -s "$work/output" ]; then
  fail "warned about anchors that hold the product's: $(cat "$work/output")"
fi

[ "$(accounts)" = "$accounts_before" ] || fail "the users or groups changed"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "postinst: ok"
