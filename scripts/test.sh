#!/usr/bin/env bash
# Installs what is missing from packages.txt, then builds and runs every test: the default build
# (unit, integration, keyring and end-to-end tests, the desktop files and the .deb; not the peer
# tests, which need servers CI does not have), the
# sanitizer builds (ASan + UBSan over every test but the window ones, ThreadSanitizer over the
# unit and integration tests) and a short run of each fuzz target.
# Set QUILLORY_FAST=1 to skip the sanitizer builds and the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-packages.sh
jobs=$(nproc)

echo "== default build"
cmake --preset default
cmake --build build/default -j "$jobs"
# "peer" compares the fakes with real servers installed by hand; CI has none.
ctest --test-dir build/default --output-on-failure -j "$jobs" -LE peer

if [ "${QUILLORY_FAST:-0}" = 1 ]; then
  exit 0
fi

echo "== sanitizer build (ASan + UBSan)"
cmake --preset asan
cmake --build build/asan -j "$jobs"
# Some tests run the host's programs under faketime, which preloads its library ahead of the
# ASan runtime; it does not replace malloc, so the runtime's link-order check is switched off.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:verify_asan_link_order=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE "e2e|peer"

echo "== thread sanitizer build (unit and integration tests)"
cmake --preset tsan
cmake --build build/tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

echo "== fuzz targets"
cmake --preset fuzz
cmake --build build/fuzz -j "$jobs" --target fuzzers
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
for fuzzer in build/fuzz/fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  mkdir -p "$corpus/$(basename "$fuzzer")"
  cp -r fuzz/corpus/"$(basename "$fuzzer")"/. "$corpus/$(basename "$fuzzer")/" 2>/dev/null || true
  max_len=4096
  if [ "$(basename "$fuzzer")" = fuzz_pdf ]; then
    # Real PDFs as seeds too, whole: they are larger than the other targets' inputs.
    max_len=65536
    cp ../shared/fixtures/pdf/{minimal-document,libre-office-link,pdflatex-outline}.pdf \
      "$corpus/fuzz_pdf/" 2>/dev/null || true
  fi
  echo "-- $(basename "$fuzzer")"
  "$fuzzer" -max_total_time=20 -max_len="$max_len" -print_final_stats=0 "$corpus/$(basename "$fuzzer")" 2>&1 | tail -n 1
done
echo "fuzz: all targets ran clean"
