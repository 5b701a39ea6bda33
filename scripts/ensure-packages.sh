#!/usr/bin/env bash
# Installs the packages of packages.txt that are not installed yet (Debian 12), in one apt-get
# call, through sudo when not root. Without root or sudo it names what is missing and exits 1.
# Everything it prints goes to stderr: run.sh's standard output may be the bridge protocol.
set -euo pipefail
cd "$(dirname "$0")/.."
exec >&2

missing=()
for package in $(sed -e 's/#.*//' packages.txt); do
  if [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "Missing packages from packages.txt (run as root or install sudo): ${missing[*]}"
  exit 1
fi
echo "Installing missing packages: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq -o Dpkg::Use-Pty=0 --no-install-recommends "${missing[@]}"
