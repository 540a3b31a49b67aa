#!/usr/bin/env bash
# vantorq-engine as people use it: usage, refusals, and a clean stop on SIGTERM.
set -uo pipefail
tool=$1
scratch=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL $1"
  failures=$((failures + 1))
}

# expect NAME WANT_EXIT WANT_STDERR_SUBSTRING -- COMMAND...
expect() {
  local name=$1 want_exit=$2 want_err=$3
  shift 4
  "$@" >"$scratch/out" 2>"$scratch/err"
  local got=$?
  if [[ $got -ne $want_exit ]] || { [[ -n $want_err ]] && ! grep -qF -- "$want_err" "$scratch/err"; }; then
    fail "$name: exit $got (want $want_exit), stderr: $(head -c 300 "$scratch/err")"
  fi
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$scratch/good.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": $port}],
 "outbounds": [{"tag": "direct", "protocol": "freedom"}]}
JSON

expect help 0 '' -- "$tool" --help
grep -qF 'usage: vantorq-engine run -c FILE' "$scratch/out" || fail "help text on stdout"
expect no-arguments 2 'usage: vantorq-engine' -- "$tool"
expect unknown-command 2 'unknown command "start"' -- "$tool" start -c "$scratch/good.json"
expect missing-file 1 'No such file or directory' -- "$tool" run -c "$scratch/absent.json"
expect not-json 1 'configuration is not JSON' -- sh -c "echo '{' | '$tool' run -c -"
expect reality-without-settings 1 'security "reality" needs realitySettings' -- sh -c "echo '{\"outbounds\": [{\"tag\": \"p\", \"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"a\", \"port\": 1, \"users\": [{\"id\": \"x\"}]}]}, \"streamSettings\": {\"security\": \"reality\"}}]}' | '$tool' run -c -"

# Hostile documents: refused with a short reason, never a crash (exit 1, not a signal) and never an
# error line that repeats the whole bad value.
python3 - "$scratch" <<'PY'
import json, sys
d = sys.argv[1]
deep = "[" * 70000 + "]" * 70000
socks = '{"tag": "s", "protocol": "socks", "listen": "127.0.0.1", "port": %s}'
vless = ('{"tag": "p", "protocol": "vless", "settings": {"vnext": [{"address": "a", "port": %s, '
         '"users": [{"id": "0b6fd5e3-9f0e-4c1a-8d2e-7a5c3b1f2e4d", "encryption": "none"}]}]}}')
docs = {
    "deep-policy": '{"policy": {"levels": {"0": {"handshake": %s}}}}' % deep,
    "deep-inbound-port": '{"inbounds": [%s]}' % (socks % deep),
    "deep-vnext-port": '{"outbounds": [%s]}' % (vless % deep),
    "deep-rule-port": '{"outbounds": [{"tag": "d", "protocol": "freedom"}], "routing": {"rules": '
                      '[{"type": "field", "port": %s, "outboundTag": "d"}]}}' % deep,
    "long-port": '{"inbounds": [%s]}' % (socks % json.dumps("7" * 10_000_000)),
    "huge-number": '{"policy": {"levels": {"0": {"handshake": 1e99999}}}}',
}
for name, text in docs.items():
    open(f"{d}/{name}.json", "w").write(text)
open(f"{d}/nul.json", "wb").write(b'{"outbounds": [{"tag": "d", "protocol": "freedom"}]}\0garbage')
PY
for name in deep-policy deep-inbound-port deep-vnext-port deep-rule-port long-port huge-number nul; do
  "$tool" run -c "$scratch/$name.json" >/dev/null 2>"$scratch/err"
  got=$?
  size=$(wc -c <"$scratch/err")
  if [[ $got -ne 1 || $size -gt 400 ]]; then
    fail "$name: exit $got (want 1), $size bytes on stderr: $(head -c 300 "$scratch/err")"
  fi
done
grep -qF 'NUL byte' "$scratch/err" || fail "nul: $(head -c 300 "$scratch/err")"
expect oversized 1 'is larger than 4194304 bytes' -- "$tool" run -c /dev/zero

# Runs, serves a SOCKS greeting, and stops cleanly on SIGTERM.
"$tool" run -c "$scratch/good.json" 2>"$scratch/run-err" &
pid=$!
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2).close()" 2>/dev/null && break
  sleep 0.1
done
reply=$(python3 -c "
import socket
s = socket.create_connection(('127.0.0.1', $port), 2)
s.sendall(b'\x05\x01\x00')
print(s.recv(2).hex())")
[[ $reply == 0500 ]] || fail "socks greeting answered '$reply'"
# A second instance on the same port is refused while the first runs.
expect port-in-use 1 'cannot listen on 127.0.0.1:' -- "$tool" run -c "$scratch/good.json"
kill -TERM "$pid"
wait "$pid"
status=$?
pid=
[[ $status -eq 0 ]] || fail "exit after SIGTERM $status: $(head -c 300 "$scratch/run-err")"
python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.5)" 2>/dev/null &&
  fail "still listening after the stop"

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "all cli cases passed"
