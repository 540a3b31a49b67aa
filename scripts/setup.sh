#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian machine (bookworm). Idempotent: asks
# apt only for what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev clang-format
  nlohmann-json3-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libssl-dev libre2-dev openssl liblwip-dev
  libsystemd-dev dbus-daemon
  libnghttp2-dev
  libgrpc++-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  python3-hypercorn python3-h2 python3-cryptography
  iproute2 procps python3 curl tcpdump
  dpkg-dev file
  v2ray
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

# Node runs the addon's tests; its build headers come from npm. Debian's nodejs and npm serve when
# the machine has no Node of its own (a Node that brings its own npm needs no Debian npm).
node_packages=()
if ! command -v node >/dev/null 2>&1; then node_packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then node_packages+=(npm); fi
if ((${#node_packages[@]})); then
  echo "setup: installing ${node_packages[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${node_packages[@]}"
fi
# The addon's npm packages, exactly as locked; installed again only when the lock file changed.
addon="$(cd "$(dirname "$0")/.." && pwd)/native/macos_network_extension"
if ! cmp -s "$addon/package-lock.json" "$addon/node_modules/.vantorq-installed-lock" 2>/dev/null; then
  echo "setup: installing the addon's npm packages"
  (cd "$addon" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$addon/package-lock.json" "$addon/node_modules/.vantorq-installed-lock"
fi

# The platform service serves root and the members of group vantorq; the tunnel extension runs as
# the unprivileged system user vantorq-tunnel.
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
if ! getent group vantorq >/dev/null; then
  echo "setup: creating group vantorq"
  "${sudo_cmd[@]}" groupadd --system vantorq
fi
# A group of its own: the extension must never count as a member of vantorq, whose members may use
# the service's public socket.
if ! getent group vantorq-tunnel >/dev/null; then
  "${sudo_cmd[@]}" groupadd --system vantorq-tunnel
fi
if ! getent passwd vantorq-tunnel >/dev/null; then
  echo "setup: creating user vantorq-tunnel"
  "${sudo_cmd[@]}" useradd --system --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin --gid vantorq-tunnel vantorq-tunnel
fi

# The development code-signing identity the build signs with, and its anchor (see README).
"$(dirname "$0")/codesign-dev-identity.sh"
