#!/bin/sh
# Runs a command on an X server of its own that GDK sees as two monitors side by side (Xorg's
# dummy driver, two_monitors.conf): Xvfb's one screen is one monitor to GDK whatever it is told.
set -eu
conf=$(cd "$(dirname "$0")" && pwd)/two_monitors.conf
n=90
while [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
Xorg ":$n" -config "$conf" -noreset -nolisten tcp -logfile "/tmp/vorlix-two-monitors-$n.log" >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
i=0
while [ ! -S "/tmp/.X11-unix/X$n" ] && [ "$i" -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
DISPLAY=":$n" "$@"
