#!/bin/sh
# A desktop session as a screen reader user has it, inside dbus-run-session on an X server
# of the test's own: a window manager (so that windows take the keyboard focus), the AT-SPI
# bus and registry, then the test. Exits 77 (skipped) where a piece is missing.
# Usage: session.sh PYTHON TEST [ARGUMENTS...]
set -u
for program in openbox /usr/libexec/at-spi-bus-launcher /usr/libexec/at-spi2-registryd "$1"; do
    if ! command -v "$program" >/dev/null 2>&1; then
        echo "skipped: $program is missing (Debian packages openbox, at-spi2-core, python3-pyatspi)"
        exit 77
    fi
done
if ! "$1" -c 'import pyatspi' 2>/dev/null; then
    echo "skipped: pyatspi is missing (Debian package python3-pyatspi)"
    exit 77
fi
pids=
cleanup() {
    [ -n "$pids" ] && kill $pids 2>/dev/null
}
trap cleanup EXIT
openbox >/dev/null 2>&1 &
pids="$pids $!"
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
pids="$pids $!"
sleep 0.5
/usr/libexec/at-spi2-registryd >/dev/null 2>&1 &
pids="$pids $!"
sleep 0.5
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$@"
