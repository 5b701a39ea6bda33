#!/bin/sh
# Runs PROGRAM [ARGS…] inside a private D-Bus session whose Secret Service is a throw-away GNOME
# keyring, created and unlocked here. HOME and the XDG folders point into a temporary folder that
# is removed afterwards, so the user's own session and keyring are never touched.
set -eu

if [ $# -lt 1 ]; then
    echo "usage: $0 PROGRAM [ARGS...]" >&2
    exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillory-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM

mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home"
export XDG_DATA_HOME="$scratch/data"
export XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache"
export XDG_RUNTIME_DIR="$scratch/runtime"
# Without a display an unlock prompt fails at once instead of waiting for someone to answer it.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
# Tells the tests they may write to (and lock) the Secret Service they find.
export QUILLORY_TEST_KEYRING=1

status=0
# The password only unlocks this throw-away keyring.
dbus-run-session -- sh -c '
    printf %s throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' keyring-session "$@" || status=$?
exit "$status"
