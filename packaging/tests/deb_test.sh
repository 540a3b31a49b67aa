#!/bin/sh
# The Debian package: cpack makes vantorq-vpn_VERSION_ARCH.deb from the build without setting up
# the machine; its control data names the maintainer, the dependencies shlibdeps found and the
# set-up, its unit runs /usr/sbin/vantorq-platformd, and its signed files are the build's, byte
# for byte.
# Usage: deb_test.sh BUILD_DIR VERSION
set -eu
build=$1 version=$2
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
machine_before=$(sha256sum /etc/passwd /etc/group)

set +e
cpack -V --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" >"$work/cpack.log" 2>&1
result=$?
set -e
if [ "$result" -ne 0 ]; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack exited $result" >&2
  exit 1
fi
[ "$(sha256sum /etc/passwd /etc/group)" = "$machine_before" ] ||
  fail "cpack changed the machine's users or groups"
grep -q "Machine set-up skipped (DESTDIR is set)" "$work/cpack.log" ||
  fail "packaging did not skip the machine set-up"

deb=$work/package/vantorq-vpn_${version}_$(dpkg --print-architecture).deb
if [ ! -f "$deb" ]; then
  echo "FAIL: no $deb; cpack made: $(ls "$work/package")" >&2
  exit 1
fi

dpkg-deb -f "$deb" Package Version Maintainer Depends >"$work/fields"
grep -qx "Package: vantorq-vpn" "$work/fields" || fail "package name: $(cat "$work/fields")"
grep -qx "Version: $version" "$work/fields" || fail "version: $(cat "$work/fields")"
grep -qx "Maintainer: Vantorq <dev@vantorq.invalid>" "$work/fields" || fail "maintainer"
depends=$(sed -n 's/^Depends: //p' "$work/fields")
for package in libc6 libssl3 libsystemd0 libstdc++6 passwd; do
  case ", $depends," in
    *", $package "* | *", $package,"*) ;;
    *) fail "Depends lacks $package: $depends" ;;
  esac
done
dpkg-deb -f "$deb" Description >"$work/description"
# The summary, then a longer text (not the summary again).
summary="Vantorq VPN: a VLESS tunnel for the whole machine"
if [ "$(sed -n 1p "$work/description")" != "$summary" ] ||
  [ "$(sed -n 2p "$work/description")" = " $summary" ] ||
  [ "$(wc -l <"$work/description")" -lt 2 ]; then
  fail "description: $(cat "$work/description")"
fi

dpkg-deb -e "$deb" "$work/control"
[ -x "$work/control/postinst" ] || fail "no executable postinst"
if grep -q '@' "$work/control/postinst"; then fail "the postinst has an unfilled placeholder"; fi
grep -q "^shipped_anchors='/usr/share/vantorq/codesign/anchors.pem'$" "$work/control/postinst" ||
  fail "the postinst does not install the packaged anchors"
sh -n "$work/control/postinst" || fail "the postinst is not valid sh"
# Installing must not start (or enable) the service: the user does.
if grep -Eq 'systemctl +(start|enable|restart)' "$work/control/postinst"; then
  fail "the postinst starts or enables the service"
fi

dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/contents"
for path in ./usr/sbin/vantorq-platformd ./usr/sbin/vantorq-platformctl ./usr/bin/vantorq-config \
  ./usr/bin/vantorq-engine ./usr/bin/vantorq-codesign ./usr/lib/vantorq/vantorq-launch \
  ./usr/lib/vantorq/vantorq-launch.sig ./usr/lib/systemd/system/vantorq-platformd.service \
  ./usr/share/vantorq/codesign/anchors.pem \
  ./usr/lib/vantorq/bundles/vantorq-vpnctl.app/_CodeSignature/signature.cms \
  ./usr/lib/vantorq/bundles/com.vantorq.vpn.PacketTunnel.systemextension/manifest.json; do
  grep -qx "$path" "$work/contents" || fail "the package lacks $path"
done
grep -q '/libvantorq-security.so$' "$work/contents" || fail "the package lacks the library"

dpkg-deb -x "$deb" "$work/root"
grep -q '^ExecStart=/usr/sbin/vantorq-platformd ' \
  "$work/root/usr/lib/systemd/system/vantorq-platformd.service" ||
  fail "the packaged unit does not run /usr/sbin/vantorq-platformd"
for bundle in vantorq-vpnctl.app com.vantorq.vpn.PacketTunnel.systemextension; do
  diff -r "$build/bundles/$bundle" "$work/root/usr/lib/vantorq/bundles/$bundle" >&2 ||
    fail "the packaged $bundle differs from the build's"
done
cmp -s "$build/native/macos_vpnctl/vantorq-launch" "$work/root/usr/lib/vantorq/vantorq-launch" ||
  fail "the packaged launcher differs from the build's"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "$(basename "$deb"): ok"
