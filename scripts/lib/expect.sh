# Shared by the shell tests: `expect EXIT_CODE OUTPUT_PATTERN -- command...` runs the command and
# counts a failure (with what it printed) unless it exits with EXIT_CODE and its output matches
# OUTPUT_PATTERN; `fail TEXT` counts one. The test ends with `[ "$failures" -eq 0 ]` or similar.
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect() {
  code=$1 pattern=$2
  shift 3
  set +e
  output=$("$@" 2>&1)
  actual=$?
  set -e
  if [ "$actual" -ne "$code" ] || ! printf '%s\n' "$output" | grep -q -- "$pattern"; then
    fail "$* -> exit $actual (want $code), output:"
    printf '%s\n' "$output" >&2
  fi
}
