#!/usr/bin/env bash
# vantorq-config sanitize: exit codes and what goes to standard output and standard error.
set -uo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs the tool with the remaining arguments, standard input from $input; sets code, out, err.
run() {
  "$tool" "$@" <"$input" >"$work/out" 2>"$work/err"
  code=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

cat >"$work/valid.json" <<'JSON'
{"inbounds": [{"tag": "tun-in", "protocol": "tun", "settings": {"name": "xray0"}}],
 "outbounds": [{"tag": "direct", "protocol": "freedom", "settings": {"redirect": "1.2.3.4:53"}}],
 "log": {"loglevel": "debug", "access": "/tmp/access.log"}}
JSON
expected='{"api":{"services":["StatsService"],"tag":"api"},"inbounds":[{"protocol":"tun","settings":{"name":"xray0"},"tag":"tun-in"}],"log":{"access":"none","loglevel":"warning"},"outbounds":[{"protocol":"freedom","settings":{},"tag":"direct"}],"stats":{}}'
echo '{"inbounds": [], "observatory": {}}' >"$work/refused.json"
input=/dev/null

run sanitize "$work/valid.json"
[[ $code == 0 ]] || fail "valid file: exit $code"
[[ $out == "$expected" ]] || fail "valid file: stdout $out"
[[ -z $err ]] || fail "valid file: stderr $err"

input=$work/valid.json
run sanitize -
[[ $code == 0 && $out == "$expected" ]] || fail "valid stdin: exit $code, stdout $out"

input=$work/refused.json
run sanitize -
[[ $code == 1 ]] || fail "refused stdin: exit $code"
[[ -z $out ]] || fail "refused stdin: stdout $out"
[[ $err == "VANTORQ_CONFIG_REJECTED: unsupported top-level key observatory" ]] ||
  fail "refused stdin: stderr $err"

input=/dev/null
run sanitize "$work/refused.json"
[[ $code == 1 && $err == "VANTORQ_CONFIG_REJECTED: unsupported top-level key observatory" ]] ||
  fail "refused file: exit $code, stderr $err"

run sanitize "$work/missing.json"
[[ $code == 1 && -z $out && $err == "cannot read $work/missing.json: No such file or directory" ]] ||
  fail "missing file: exit $code, stderr $err"

run sanitize "$work"
[[ $code == 1 && -z $out && $err == "cannot read $work: is a directory" ]] ||
  fail "directory: exit $code, stderr $err"

run sanitize
[[ $code == 2 && $err == usage:* ]] || fail "no argument: exit $code"

run sanitize "$work/valid.json" extra
[[ $code == 2 ]] || fail "two arguments: exit $code"

if ((failures > 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all sanitize CLI checks passed"
