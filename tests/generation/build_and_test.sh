#!/bin/bash
# Builds the source tree it is part of and runs the tests that show the project works on the
# Debian release it runs on: the unit tests, earshot's end-to-end tests (the contract suite on
# the release's PulseAudio and on its PipeWire with WirePlumber; not the soak) and the
# launcher's self-test, through the test suite and as the main job. Runs as root in a fresh
# Debian root that has what `scripts/setup.sh build sound` installs (scripts/debian13-test.sh),
# in a process namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/../.."
export HOME=/root LC_ALL=C.UTF-8
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR PULSE_SERVER PIPEWIRE_REMOTE
pass_line="PASS Quillmere.app launched Python and served the updated HTML."
step() { echo "build and test: $*"; }
fail() { echo "build and test: FAILED: $*" >&2; exit 1; }

versions=()
for package in gcc pipewire wireplumber pulseaudio python3; do
  versions+=("$(dpkg-query -W -f='${Package} ${Version}' "$package")")
done
step "$(. /etc/os-release && echo "$PRETTY_NAME"):" "$(IFS=,; echo "${versions[*]}" | sed 's/,/, /g')"

started=$SECONDS
bash scripts/build.sh >/tmp/build.log 2>&1 || { tail -60 /tmp/build.log >&2; fail "the build"; }
step "built with -Wall -Wextra as errors in $((SECONDS - started)) s"

# The unit tests, earshot's end-to-end tests, then the launcher's self-test cases.
started=$SECONDS
cd build
tests() {
  ctest --output-on-failure -j"$(nproc)" --output-junit "$PWD/ctest-$1.xml" \
    --test-output-size-passed 1048576 "${@:2}" \
    >>/tmp/ctest.log 2>&1 || { cat /tmp/ctest.log >&2; fail "ctest ${*:2}"; }
}
# The unit tests are the programs' tests that are neither end-to-end nor the server's.
tests unit -L '^(launcher|earshot)$' -E '^(e2e|server)\.'
tests earshot -L '^earshot$' -R '^e2e\.' -E '^e2e\.test_soak\.'
tests self-test -R '^e2e\.test_launcher\.(SelfTestTest|RealServerTest)$'
# What ran, and that nothing was skipped for want of a program or a namespace: the root has
# all the tests need. Only the cases about the PulseAudio backend's own objects skip, by
# design, where earshot captures natively on PipeWire, a case that PipeWire's pulse server
# cannot hold by its design, a case of a fault of PipeWire 0.3's, and a case left out for a
# known fault, which its reason names. unittest prints a reason as Python writes the string:
# in double quotes when it holds a single one.
python3 - "$((SECONDS - started))" ctest-*.xml <<'PY' || fail "tests were skipped"
import ast, collections, re, sys, xml.etree.ElementTree as ET
SKIPPED = re.compile(r""" \.\.\. skipped ('(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*")$""", re.M)
classes, cases, skips = [], 0, collections.Counter()
for path in sys.argv[2:]:
    for test in ET.parse(path).getroot().iter("testcase"):
        cases += 1
        if test.get("name").startswith("e2e."):
            classes.append(test.get("name")[4:])
        out = test.findtext("system-out") or ""
        skips.update(ast.literal_eval(r) for r in SKIPPED.findall(out))
print("build and test: %d tests passed in %s s: the unit tests and %s" %
      (cases, sys.argv[1], ", ".join(sorted(classes))))
for reason, count in sorted(skips.items()):
    print("build and test: %d skipped: %s" % (count, reason))
sys.exit(any(not r.startswith(("PulseAudio backend only: ", "PipeWire 0.3 only: ",
                                 "Not on PipeWire's pulse server: ", "Known fault: "))
             for r in skips))
PY
out="$(./Quillmere.app/Contents/MacOS/Quillmere --self-test 2>&1)" || fail "--self-test: $out"
[ "$out" = "$pass_line" ] || fail "--self-test printed: $out"
step "Quillmere --self-test: $out"
