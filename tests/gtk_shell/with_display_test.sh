#!/usr/bin/env bash
# The display wrapper against X servers that fail as a loaded machine's can: one that ends before
# it reports a screen, and one that reports a screen nobody serves. The command still starts on a
# screen that answers; a command that fails gets the server's log after its own output. The
# servers are the real Xvfb behind a stand-in that fails its first start as told. Ends with
# "N passed, N failed".
set -uo pipefail
wrapper=$1
real_xvfb=$(command -v Xvfb) || { echo "no Xvfb"; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-with-display-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
passed=0
failed=0

# A stand-in Xvfb in `dir`: each start says so on its standard error (the server's log); the first
# one fails as `first` tells ("ends": before it reports; "unserved": after reporting a screen
# that no server has), and the others are the real server.
stand_in() {
  local dir=$1 first=$2
  mkdir -p "$dir/bin"
  cat >"$dir/bin/Xvfb" <<STUB
#!/bin/sh
echo x >>"$dir/starts"
count=\$(wc -l <"$dir/starts")
echo "stand-in X server, start \$count" >&2
if [ "\$count" -eq 1 ]; then
  case "$first" in
    ends) exit 1 ;;
    unserved) echo 59999 >&3; exit 0 ;;
  esac
fi
exec "$real_xvfb" "\$@"
STUB
  chmod +x "$dir/bin/Xvfb"
}

# expect <name> <first start> <wanted exit> <text wanted in the output> <command...>
expect() {
  local name=$1 first=$2 want_rc=$3 want_text=$4
  shift 4
  local dir=$scratch/$name
  stand_in "$dir" "$first"
  local out rc
  out=$(PATH="$dir/bin:$PATH" "$wrapper" "$@" 2>&1)
  rc=$?
  if [[ $rc -eq $want_rc && $out == *"$want_text"* ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name (wanted exit $want_rc and \"$want_text\", got exit $rc):"
    echo "$out"
  fi
}

# The probe is a client of the screen that the command is given.
probe='xdpyinfo >/dev/null && echo "the screen answers"'
expect a-server-that-ends-is-started-again ends 0 "the screen answers" sh -c "$probe"
expect an-unserved-screen-is-left-for-another unserved 0 "the screen answers" sh -c "$probe"
expect a-failed-command-shows-the-log serves 3 "stand-in X server, start 1" sh -c 'exit 3'

echo "$passed passed, $failed failed"
((failed == 0))
