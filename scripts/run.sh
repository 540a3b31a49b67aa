#!/usr/bin/env bash
# Sets up the machine, builds, and shows the engine configuration that the tunnel would run for a
# sample share link (or for the link given as the first argument).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
link=${1:-'vless://0b6fd5e3-9f0e-4c1a-8d2e-7a5c3b1f2e4d@203.0.113.7:443?type=tcp&security=tls&sni=edge.example.com&fp=chrome#Sample%20server'}
"$root/build/tools/vantorq-config/vantorq-config" build "$link"
