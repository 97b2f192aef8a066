#!/usr/bin/env bash
# Builds the Debian package from the install rules, with Debian's build flags, into
# build-package/quillmere_<version>_<arch>.deb and checks it: lintian (any error fails; its
# report is build-package/lintian.txt), the AppStream metadata and the desktop entries.
# Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$PWD/build-package"
eval "$(dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS: the preprocessor's flags go with the compilers'.
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" \
  -DCMAKE_MODULE_LINKER_FLAGS="$LDFLAGS" >/dev/null
cmake --build "$out" -j6 --target installable >/dev/null
rm -f "$out"/quillmere_*.deb
(cd "$out" && cpack -G DEB -B "$out" >/dev/null 2>&1) || (cd "$out" && cpack -G DEB -B "$out" --verbose >&2; exit 1)
deb="$(echo "$out"/quillmere_*.deb)"

staged="$out/staged"
rm -rf "$staged"
dpkg-deb -x "$deb" "$staged"
appstreamcli validate --no-net "$staged"/usr/share/metainfo/*.metainfo.xml >&2
desktop-file-validate "$staged"/usr/share/applications/*.desktop >&2
# lintian's exit status also counts warnings: fail on errors only.
lintian --display-info --pedantic "$deb" 2>/dev/null >"$out/lintian.txt" || true
if grep -q '^E:' "$out/lintian.txt"; then
  cat "$out/lintian.txt" >&2
  exit 1
fi
echo "$deb"
