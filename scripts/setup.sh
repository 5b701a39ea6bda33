#!/usr/bin/env bash
# Installs every system package the host needs to build, run and test (Debian 12): whatever of
# packages.txt is missing.
set -euo pipefail
exec "$(dirname "$0")/ensure-packages.sh"
