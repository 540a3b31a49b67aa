#!/usr/bin/env bash
# The product end to end. Sets up the machine, builds, installs into a staging directory
# (build/stage, as a package would into /usr) and then:
#   with no argument: runs the demonstration in network namespaces it creates and removes
#     (a VLESS server with DNS and a web site, and a client machine with the tunnel);
#   with a vless:// link: brings the tunnel up on this machine, for real, until Ctrl-C.
# Both need root (network namespaces, a TUN device, routes); run through sudo otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
# Staged as a package would install it (prefix /usr under build/stage): DESTDIR leaves the
# machine's own accounts and files alone.
stage="$root/build/stage"
rm -rf "$stage"
DESTDIR="$stage" cmake --install "$root/build" --prefix /usr >/dev/null

as_root=()
if [[ $(id -u) -ne 0 ]]; then as_root=(sudo --preserve-env=PATH); fi
if (($# == 0)); then
  exec "${as_root[@]}" python3 "$root/scripts/demo.py" --prefix "$stage/usr"
fi
exec "${as_root[@]}" python3 "$root/scripts/tunnel.py" --prefix "$stage/usr" "$@"
