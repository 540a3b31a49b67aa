#!/bin/sh
# The build's signatures hold under the machine's anchors: the sample program meets the
# product's designated requirement with its identifier, the sample bundle shows its versions,
# and the same program with another team, another identifier or one changed byte does not pass,
# nor the bundle with a file added.
# Usage: build_signing_test.sh VANTORQ_CODESIGN PROGRAM BUNDLE TEAM
set -eu
tool=$1 program=$2 bundle=$3 team=$4
. "$(dirname "$0")/../../../scripts/lib/expect.sh"
requirement() {
  echo "identifier \"$1\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = \"$2\""
}

expect 0 ": valid" -- "$tool" verify -R "$(requirement com.vantorq.test.SampleProgram "$team")" "$program"
expect 0 ": valid" -- "$tool" verify -R "$(requirement com.vantorq.test.SampleExtension "$team")" "$bundle"
expect 0 "^shortVersion: 0.3.0$" -- "$tool" show "$bundle"
expect 0 "^version: 3$" -- "$tool" show "$bundle"
expect 0 "^team: $team$" -- "$tool" show "$program"
expect 1 "(OSStatus -67050)" -- "$tool" verify -R "$(requirement com.vantorq.test.SampleProgram OTHERTEAM9)" "$program"
expect 1 "(OSStatus -67050)" -- "$tool" verify -R "$(requirement com.vantorq.other "$team")" "$program"
expect 2 "usage" -- "$tool" verify
expect 1 "(OSStatus -67052)" -- "$tool" verify -R "anchor" "$program"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/changed"
cp "$program.sig" "$work/changed.sig"
printf 'x' >>"$work/changed"
expect 1 "(OSStatus -67061)" -- "$tool" verify "$work/changed"
cp "$program" "$work/unsigned"
expect 1 "(OSStatus -67062)" -- "$tool" verify "$work/unsigned"
# The bundle is sealed whole: a file added beside the signed ones is refused.
cp -R "$bundle" "$work/added.bundle"
printf 'x' >"$work/added.bundle/added.so"
expect 1 "does not seal (OSStatus -67056)" -- "$tool" verify "$work/added.bundle"

# A running signed process, by pid: it runs until its input (a FIFO held open here) ends.
mkfifo "$work/input"
"$program" <"$work/input" &
child=$!
exec 3>"$work/input"
target=$(readlink -f "$program")
tries=0
while [ "$(readlink "/proc/$child/exe" || true)" != "$target" ] && [ "$tries" -lt 6000 ]; do
  sleep 0.01
  tries=$((tries + 1))
done
expect 0 ": valid" -- "$tool" verify --pid "$child" -R "$(requirement com.vantorq.test.SampleProgram "$team")"
exec 3>&-
wait "$child"

[ "$failures" -eq 0 ]
