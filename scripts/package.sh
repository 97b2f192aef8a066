#!/usr/bin/env bash
# Builds the Debian package from the install rules, with Debian's build flags, into
# build-package/quillmere_<version>_<arch>.deb and checks it: lintian (any error fails; its
# report is build-package/lintian.txt), the AppStream metadata (build-package/appstream.txt)
# and the desktop entries. Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$PWD/build-package"
eval "$(dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS: the preprocessor's flags go with the compilers'. Only what the
# install rules take is built, without the tests: packaging skips building everything first.
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DBUILD_TESTING=OFF \
  -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" \
  -DCMAKE_MODULE_LINKER_FLAGS="$LDFLAGS" >/dev/null
cmake --build "$out" -j"$(nproc)" --target installable >/dev/null
rm -f "$out"/quillmere_*.deb
(cd "$out" && cpack -G DEB -B "$out" >"$out/cpack.txt" 2>&1) || { cat "$out/cpack.txt" >&2; exit 1; }
deb="$(echo "$out"/quillmere_*.deb)"

staged="$out/staged"
rm -rf "$staged"
dpkg-deb -x "$deb" "$staged"
appstreamcli validate --no-net "$staged"/usr/share/metainfo/*.metainfo.xml >"$out/appstream.txt" 2>&1 ||
  { cat "$out/appstream.txt" >&2; exit 1; }
desktop-file-validate "$staged"/usr/share/applications/*.desktop >&2
# Every tag is reported; only errors (or lintian failing to run) fail.
lintian --fail-on error --display-info --pedantic "$deb" >"$out/lintian.txt" 2>"$out/lintian.err" ||
  { cat "$out/lintian.txt" "$out/lintian.err" >&2; exit 1; }
echo "$deb"
