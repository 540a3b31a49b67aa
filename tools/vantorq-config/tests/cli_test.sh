#!/usr/bin/env bash
# vantorq-config as people use it: exit codes, standard output and standard error.
set -uo pipefail
tool=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export VANTORQ_GROUP_CONTAINER=$scratch/container
failures=0

# expect NAME WANT_EXIT WANT_STDOUT_SUBSTRING WANT_STDERR_SUBSTRING -- COMMAND...
expect() {
  local name=$1 want_exit=$2 want_out=$3 want_err=$4
  shift 5
  "$@" >"$scratch/out" 2>"$scratch/err"
  local got=$?
  if [[ $got -ne $want_exit ]] ||
    { [[ -n $want_out ]] && ! grep -qF -- "$want_out" "$scratch/out"; } ||
    { [[ -n $want_err ]] && ! grep -qF -- "$want_err" "$scratch/err"; }; then
    echo "FAIL $name: exit $got (want $want_exit)"
    echo "  stdout: $(head -c 300 "$scratch/out")"
    echo "  stderr: $(head -c 300 "$scratch/err")"
    failures=$((failures + 1))
  fi
}

uuid=0b6fd5e3-9f0e-4c1a-8d2e-7a5c3b1f2e4d
link="vless://$uuid@203.0.113.7:8443?type=ws&path=/w;x&security=tls&sni=s.example#A%20B"
expect parse 0 "\"uuid\":\"$uuid\",\"host\":\"203.0.113.7\",\"port\":8443,\"network\":\"ws\"" '' -- \
  "$tool" parse "$link"
expect parse-fields 0 '"remark":"A B"}' '' -- "$tool" parse "$link"
expect parse-stdin 0 '"wsPath":"/w;x"' '' -- sh -c "printf '%s\n' '$link' | '$tool' parse -"
expect parse-refused 1 '' 'malformed VLESS URI' -- "$tool" parse 'vless://nohost'
expect build 0 '"outbounds":[' '' -- "$tool" build "$link"
expect build-stdin 0 '"address":"203.0.113.7"' '' -- sh -c "printf '%s' '$link' | '$tool' build -"
expect build-kcp 1 '' 'Xray requires tcp/xhttp/splithttp, got kcp' -- \
  "$tool" build 'vless://id@203.0.113.7?type=kcp'
expect build-malformed 1 '' 'malformed VLESS URI' -- "$tool" build 'https://x'
expect build-verbose 0 '"inbounds"' '🔵 [XrayConfig] TUN for 203.0.113.7:8443 [ws/tls]' -- \
  "$tool" -v build "$link"
expect pin 0 '"address":"192.0.2.9"' '' -- sh -c \
  "echo '{\"outbounds\":[{\"settings\":{\"vnext\":[{\"address\":\"N.example\"}]}}]}' | '$tool' pin n.example 192.0.2.9"
expect pin-not-json 1 '' 'standard input is not a JSON object' -- sh -c "echo 'not json' | '$tool' pin n.example 192.0.2.9"
expect help 0 'usage: vantorq-config' '' -- "$tool" --help
expect unknown 2 '' 'unknown command "frobnicate"' -- "$tool" frobnicate
expect no-command 2 '' 'usage:' -- "$tool"
expect missing-argument 2 '' 'usage:' -- "$tool" parse

# Every line printed by parse is one JSON object with the record's 17 fields.
"$tool" parse "$link" | python3 -c '
import json, sys
record = json.loads(sys.stdin.read())
assert len(record) == 17 and isinstance(record["port"], int), record' ||
  { echo "FAIL parse-shape"; failures=$((failures + 1)); }

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "all cli cases passed"
