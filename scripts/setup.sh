#!/usr/bin/env bash
# Installs every system package the host needs to build, run and test (Debian 12, as root).
set -euo pipefail
cd "$(dirname "$0")/.."
packages=$(grep -v '^[[:space:]]*#' packages.txt | grep -v '^[[:space:]]*$' | tr '\n' ' ')
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $packages
