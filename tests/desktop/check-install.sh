#!/usr/bin/env bash
# Installs the build into a temporary folder and checks what a user's machine would get there.
#   check-install.sh install BUILD SOURCE APP_ID VERSION    cmake --install --prefix <tmp>
#   check-install.sh deb     BUILD SOURCE APP_ID VERSION    cpack -G DEB, then dpkg-deb -x
# Then: exactly the expected files (the page equal to web/), the D-Bus service naming the installed
# program, no RPATH into the build tree, and the installed quillory-bridge answering a request.
set -euo pipefail
mode=$1 build=$2 source=$3 app=$4 version=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

case $mode in
  install)
    prefix=$work/prefix installed_prefix=$work/prefix
    cmake --install "$build" --prefix "$prefix" >/dev/null
    ;;
  deb)
    # An output folder of its own: other tests and a person's cpack may use the build folder.
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null
    deb=$work/out/quillory_${version}_$(dpkg --print-architecture).deb
    [ -f "$deb" ] || fail "cpack made no $deb: $(ls "$work/out")"
    [ "$(dpkg-deb -f "$deb" Package)" = quillory ] || fail "package name $(dpkg-deb -f "$deb" Package)"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
    depends=$(dpkg-deb -f "$deb" Depends)
    [[ $depends == *libwebkitgtk-6.0-4* ]] || fail "Depends does not name libwebkitgtk-6.0-4: '$depends'"
    dpkg-deb -x "$deb" "$work/root"
    [ "$(ls -A "$work/root")" = usr ] || fail "the package installs outside /usr: $(ls -A "$work/root")"
    prefix=$work/root/usr installed_prefix=/usr
    ;;
  *) fail "unknown mode '$mode'" ;;
esac

programs=(bin/quillory bin/quillory-bridge bin/quillory-notifier lib/quillory/web-extensions/quillory-web-extension.so)
expected=(
  "${programs[@]}"
  "share/applications/$app.desktop"
  "share/dbus-1/services/$app.service"
  "share/icons/hicolor/scalable/apps/$app.svg"
  "share/metainfo/$app.metainfo.xml"
)
# Nothing more either: no tests, no files of the build's dependencies.
diff <(cd "$prefix" && find . ! -type d ! -path './share/quillory/Web/*' | sed 's|^\./||' | sort) \
  <(printf '%s\n' "${expected[@]}" | sort) || fail "installed files (<) differ from the list (>)"
diff -r "$source/web" "$prefix/share/quillory/Web" || fail "the installed page differs from web/"

exec_line="Exec=$installed_prefix/bin/quillory --gapplication-service"
grep -qxF "$exec_line" "$prefix/share/dbus-1/services/$app.service" ||
  fail "the D-Bus service lacks '$exec_line': $(cat "$prefix/share/dbus-1/services/$app.service")"

for program in "${programs[@]}"; do
  if readelf -d "$prefix/$program" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$program keeps an RPATH into the build tree"
  fi
done

mkdir -p "$work/home/data" "$work/home/config" "$work/tmp"
echo '{"vault":"file"}' >"$work/config.json"
reply=$(echo '{"seq":1,"request":{"op":"load","scope":"guest"}}' |
  env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_DATA_HOME="$work/home/data" \
    XDG_CONFIG_HOME="$work/home/config" TMPDIR="$work/tmp" \
    "$prefix/bin/quillory-bridge" --config "$work/config.json")
[ "$reply" = '{"seq":1,"result":null}' ] || fail "the installed quillory-bridge answered '$reply'"
echo "ok: $mode"
