#!/bin/sh
# `cmake --install` into a staging tree (DESTDIR) under a prefix other than the configured one:
# exactly the product's layout, the signed bundles and launcher byte for byte and still valid under
# the installed anchor (and not without it), the unit made for the prefix, the installed tools
# run, and no machine set-up. Runs under private-anchors.sh: the anchors' directory is a private
# tmpfs, so what is trusted here is only what this test puts there.
# Usage: install_test.sh BUILD_DIR ANCHORS_FILE TEAM VERSION ADDON(ON|OFF)
set -eu
build=$1 anchors=$2 team=$3 version=$4 addon=$5
prefix=/opt/vantorq-install-test
. "$(dirname "$0")/../../scripts/lib/expect.sh"
checksums() { sha256sum /etc/passwd /etc/group 2>&1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
machine_before=$(checksums)

set +e
DESTDIR=$work/root cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1
result=$?
set -e
if [ "$result" -ne 0 ]; then
  cat "$work/install.log" >&2
  echo "FAIL: cmake --install exited $result" >&2
  exit 1
fi
grep -q "Machine set-up skipped (DESTDIR is set)" "$work/install.log" ||
  fail "the install did not say it skipped the machine set-up"
[ "$(checksums)" = "$machine_before" ] || fail "the install changed the machine's users or groups"

P=$work/root$prefix
[ -d "$P" ] || { echo "FAIL: nothing installed under $P" >&2; exit 1; }

# Exactly these files (the bundles' contents are whatever the build put in them).
{
  for file in sbin/vantorq-platformd sbin/vantorq-platformctl bin/vantorq-config \
    bin/vantorq-engine bin/vantorq-codesign lib/vantorq/vantorq-launch \
    lib/vantorq/vantorq-launch.sig lib/systemd/system/vantorq-platformd.service \
    share/vantorq/codesign/anchors.pem share/doc/vantorq-vpn/README.md; do
    echo "$file"
  done
  echo "$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")/libvantorq-security.so"
  (cd "$build/bundles" && find vantorq-vpnctl.app com.vantorq.vpn.PacketTunnel.systemextension \
    -type f) | sed 's|^|lib/vantorq/bundles/|'
  if [ "$addon" = ON ]; then
    for file in package.json index.js index.d.ts vpn_control_addon.node; do
      echo "lib/node_modules/vpn_control_addon/$file"
    done
  fi
} | sort >"$work/expected"
(cd "$P" && find . -type f -o -type l) | sed 's|^\./||' | sort >"$work/installed"
if ! cmp -s "$work/expected" "$work/installed"; then
  fail "installed files differ from the layout (- expected, + installed):"
  diff "$work/expected" "$work/installed" >&2 || true
fi
if [ "$(find "$work/root" -mindepth 1 -maxdepth 1)" != "$work/root/opt" ]; then
  fail "files were installed outside the prefix: $(ls "$work/root")"
fi

# The signed files, byte for byte and with their modes.
for bundle in vantorq-vpnctl.app com.vantorq.vpn.PacketTunnel.systemextension; do
  diff -r "$build/bundles/$bundle" "$P/lib/vantorq/bundles/$bundle" >&2 ||
    fail "installed $bundle differs from the build's"
  (cd "$build/bundles/$bundle" && find . -exec stat -c '%a %n' {} + | sort) >"$work/modes.build"
  (cd "$P/lib/vantorq/bundles/$bundle" && find . -exec stat -c '%a %n' {} + | sort) \
    >"$work/modes.installed"
  cmp -s "$work/modes.build" "$work/modes.installed" || fail "$bundle: modes differ"
done
launch=$build/native/macos_vpnctl/vantorq-launch
cmp -s "$launch" "$P/lib/vantorq/vantorq-launch" || fail "the launcher differs from the build's"
cmp -s "$launch.sig" "$P/lib/vantorq/vantorq-launch.sig" || fail "launcher signature differs"
[ -x "$P/lib/vantorq/vantorq-launch" ] || fail "the launcher is not executable"
cmp -s "$P/share/vantorq/codesign/anchors.pem" \
  "$(sed -n 's/^VANTORQ_CODESIGN_IDENTITY_DIR:PATH=//p' "$build/CMakeCache.txt")/anchor.pem" ||
  fail "the installed anchors are not the build's development anchor"

# The installed vantorq-codesign uses the installed library.
codesign=$P/bin/vantorq-codesign
ldd "$codesign" | grep -q "libvantorq-security.so => $P/" ||
  fail "installed vantorq-codesign does not load the installed library: $(ldd "$codesign")"

requirement="anchor apple generic and certificate leaf[subject.OU] = \"$team\""
signed="$P/lib/vantorq/bundles/vantorq-vpnctl.app
$P/lib/vantorq/bundles/com.vantorq.vpn.PacketTunnel.systemextension
$P/lib/vantorq/vantorq-launch"
# No anchors yet: nothing verifies.
echo "$signed" | while read -r path; do
  expect 1 "(OSStatus -67900)" -- "$codesign" verify -R "$requirement" "$path"
done
# With the installed anchor as the machine's (root-owned 0644, as packaging/postinst puts it).
install -m 0644 "$P/share/vantorq/codesign/anchors.pem" "$anchors"
for path in $signed; do
  expect 0 "^$path: valid$" -- "$codesign" verify -R "$requirement" "$path"
done
expect 0 "^identifier: com.vantorq.vpn.PacketTunnel$" -- "$codesign" show \
  "$P/lib/vantorq/bundles/com.vantorq.vpn.PacketTunnel.systemextension"
# Another team is refused, and a changed byte breaks the bundle.
expect 1 "(OSStatus -67050)" -- "$codesign" verify \
  -R 'anchor apple generic and certificate leaf[subject.OU] = "OTHERTEAM9"' \
  "$P/lib/vantorq/bundles/vantorq-vpnctl.app"
cp -a "$P/lib/vantorq/bundles/vantorq-vpnctl.app" "$work/changed.app"
printf 'x' >>"$work/changed.app/vantorq-vpnctl"
expect 1 "(OSStatus -67061)" -- "$codesign" verify "$work/changed.app"

# The unit runs the installed service.
unit=$P/lib/systemd/system/vantorq-platformd.service
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[ "$exec_start" = "$prefix/sbin/vantorq-platformd" ] ||
  fail "ExecStart runs \"$exec_start\", not $prefix/sbin/vantorq-platformd"
grep -q "^Documentation=file://$prefix/share/doc/vantorq-vpn/README.md$" "$unit" ||
  fail "the unit's Documentation is not the installed README"
if grep -q '@' "$unit"; then fail "the unit has an unfilled placeholder"; fi
grep -q '^WantedBy=multi-user.target$' "$unit" || fail "the unit has no [Install] target"

expect 0 "$version" -- "$P/bin/vantorq-config" --version
expect 0 "$version" -- "$P/bin/vantorq-engine" --version

if [ "$addon" = ON ]; then
  expect 0 "^function function$" -- env -u VANTORQ_VPN_CONTROL_ADDON node -e \
    "const vpn = require('$P/lib/node_modules/vpn_control_addon');
     console.log(typeof vpn.activate, typeof vpn.connect)"
fi

# Straight into a prefix (no DESTDIR) as a user other than root: files only, and the unit follows
# that prefix. As root, a user namespace without a mapping makes this process someone else.
as_user=
if [ "$(id -u)" -ne 0 ]; then
  as_user="env"
elif unshare --user true 2>/dev/null; then
  as_user="unshare --user"
fi
if [ -n "$as_user" ]; then
  direct=$work/direct
  set +e
  $as_user cmake --install "$build" --prefix "$direct" >"$work/direct.log" 2>&1
  result=$?
  set -e
  if [ "$result" -ne 0 ]; then
    fail "cmake --install --prefix $direct exited $result:"
    cat "$work/direct.log" >&2
  fi
  grep -q "Machine set-up skipped (not root)" "$work/direct.log" ||
    fail "the install as another user did not say it skipped the machine set-up"
  grep -q "^ExecStart=$direct/sbin/vantorq-platformd " \
    "$direct/lib/systemd/system/vantorq-platformd.service" ||
    fail "the unit installed into $direct does not run $direct/sbin/vantorq-platformd"
  expect 0 "$version" -- "$direct/bin/vantorq-config" --version
  [ "$(checksums)" = "$machine_before" ] || fail "the install changed the machine's users or groups"
else
  echo "install_test: no user namespace: the install as another user is not checked"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "install layout under $prefix: ok"
