#!/usr/bin/env bash
# Installs what is missing from packages.txt, builds the host and opens its window; without a
# display, the headless bridge runs instead. Only the program writes to standard output, which
# is the bridge protocol when headless; the set-up and build report on stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-packages.sh
cmake --preset default >/dev/null
cmake --build build/default --target quillory quillory-bridge >&2
exec build/default/tools/quillory "$@"
