#!/usr/bin/env bash
# The display wrapper against X servers that fail as a loaded machine's can: one that ends before
# it reports a screen, one that reports a screen nobody serves, and one whose first client waits
# for good. The command still starts on a screen that answers; a command that fails gets the
# server's log after its own output. The servers are the real Xvfb behind a stand-in that fails
# its first start as told. The session bus that the command gets starts no service. Ends with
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
# that no server has; "silent": its first client's xdpyinfo never gets an answer), and the others
# are the real server.
stand_in() {
  local dir=$1 first=$2
  mkdir -p "$dir/bin"
  if [[ $first == silent ]]; then
    cat >"$dir/bin/xdpyinfo" <<STUB
#!/bin/sh
[ -e "$dir/asked" ] || { touch "$dir/asked"; exec sleep 1000; }
exec "$(command -v xdpyinfo)" "\$@"
STUB
    chmod +x "$dir/bin/xdpyinfo"
  fi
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
  # Bounded itself, so that a wrapper that waits for good fails here.
  out=$(PATH="$dir/bin:$PATH" timeout 120 "$wrapper" "$@" 2>&1)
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
expect a-probe-without-an-answer-is-ended silent 3 "xdpyinfo had no answer from" sh -c "$probe; exit 3"

# WebKit's web process asks the session bus for the accessibility bus, which would start it and
# its registry, another client of the screen.
expect the-session-bus-starts-no-service serves 0 "org.freedesktop.DBus.Error.ServiceUnknown" sh -c \
  "gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress 2>&1; true"

echo "$passed passed, $failed failed"
((failed == 0))
