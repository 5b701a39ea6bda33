#!/usr/bin/env bash
# Builds the host and opens its window; without a display, the headless bridge runs instead.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build build/default --target quillory quillory-bridge
exec build/default/tools/quillory "$@"
