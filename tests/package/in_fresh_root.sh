#!/bin/bash
# Runs inside a fresh Debian root (scripts/package-test.sh): installs the package with apt,
# which resolves its declared dependencies alone, and checks it as a user would use it.
#   in_fresh_root.sh PACKAGE.deb
set -euo pipefail
deb="$1"
export DEBIAN_FRONTEND=noninteractive HOME=/root LC_ALL=C.UTF-8
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR PULSE_SERVER
bundle=/usr/lib/quillmere/Quillmere.app
data="$HOME/Library/Application Support/Quillmere"
pass_line="PASS Quillmere.app launched Python and served the updated HTML."
step() { echo "fresh root: $*"; }
fail() { echo "fresh root: FAILED: $*" >&2; exit 1; }
# Test tools, installed with apt after the package's own dependencies have been checked.
add() {
  apt-get install -y --no-install-recommends -q "$@" >/tmp/add.log 2>&1 ||
    { cat /tmp/add.log >&2; fail "apt could not install $*"; }
}
# Whether an application server of the bundle is running.
servers() {
  local cmdline
  for cmdline in /proc/[0-9]*/cmdline; do
    [[ "$(tr '\0' ' ' <"$cmdline" 2>/dev/null)" == *"Resources/server/app.py"* ]] && return 0
  done
  return 1
}

apt-get install -y --no-install-recommends -q "$deb" >/tmp/install.log 2>&1 ||
  { cat /tmp/install.log >&2; fail "apt could not install the package"; }
step "installed $(dpkg-query -W -f='${Package} ${Version}' quillmere)," \
  "$(grep -c '^Setting up' /tmp/install.log) packages set up"

# Every program and module finds every library and symbol it needs: the loader lists no
# missing library, and loading each module (the launcher's GLib part, the desktop, the HTTP
# client) binds all of its symbols (RTLD_NOW).
while read -r file; do
  [ -f "$file" ] && [ ! -L "$file" ] || continue
  [ "$(head -c4 "$file" | od -An -c | tr -d ' ')" = "177ELF" ] || continue
  if ! libraries="$(ldd "$file" 2>&1)" || grep -q 'not found' <<<"$libraries"; then
    fail "$file needs a library that no dependency brings: $libraries"
  fi
  case "$file" in
    *.so) python3 -c 'import ctypes, sys; ctypes.CDLL(sys.argv[1])' "$file" ||
      fail "$file does not load" ;;
  esac
  step "links: $file"
done < <(dpkg -L quillmere)

# Whatever the desktop entries and D-Bus services start is there: their Exec commands.
while read -r file; do
  case "$file" in *.desktop | */dbus-1/services/*.service) ;; *) continue ;; esac
  while read -r command; do
    command="${command#\"}"
    command="${command%%[\" ]*}"
    [ -x "$(command -v "$command")" ] || fail "$file starts $command, which is not installed"
    step "starts: $command ($file)"
  done < <(sed -n 's/^Exec=//p' "$file")
done < <(dpkg -L quillmere)

# The command on the path is the launcher, through its link.
[ "$(readlink -f "$(command -v quillmere)")" = "$bundle/Contents/MacOS/Quillmere" ] ||
  fail "quillmere on the path is not the bundle's launcher"
out="$(quillmere --self-test 2>&1)" || fail "quillmere --self-test: $out"
[ "$out" = "$pass_line" ] || fail "quillmere --self-test printed: $out"
step "quillmere --self-test: $out"

# A normal start keeps running headless (no display, bus or browser here) and writes the
# user's data directory; the requested quit ends it with status 0.
quillmere >/tmp/normal.log 2>&1 &
launcher=$!
for _ in $(seq 200); do
  grep -q 'serving on port' "$data/launcher.log" 2>/dev/null && break
  sleep 0.1
done
grep -q 'serving on port' "$data/launcher.log" 2>/dev/null ||
  { kill "$launcher"; cat /tmp/normal.log >&2; fail "no server started by a normal launch"; }
kill -TERM "$launcher"
wait "$launcher" || { cat /tmp/normal.log >&2; fail "the launcher did not quit with status 0"; }
! servers || fail "the launcher quit and left its server running"
step "a normal launch ran the server and quit on request; data directory: $data"

# earshot against a private sound server started here. The server and its tools are added
# only now, after the package's own dependencies were checked above.
add pulseaudio pulseaudio-utils
pulse="$(mktemp -d)"
cat >"$pulse/default.pa" <<PA
load-module module-native-protocol-unix socket=$pulse/native auth-anonymous=1
load-module module-null-sink sink_name=speakers channels=2 sink_properties=device.description=Speakers
load-module module-null-source source_name=studio channels=2 description=Studio
set-default-sink speakers
PA
export PULSE_SERVER="unix:$pulse/native"
HOME="$pulse" XDG_RUNTIME_DIR="$pulse" pulseaudio -n -F "$pulse/default.pa" --daemonize=no \
  --exit-idle-time=-1 --disable-shm=yes --log-target="file:$pulse/log" </dev/null >/dev/null 2>&1 &
server=$!
player=""
stop_sound() {
  if [ -n "$player" ]; then kill "$player" 2>/dev/null; wait "$player" 2>/dev/null || true; fi
  kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true
}
trap stop_sound EXIT
for _ in $(seq 200); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || { cat "$pulse/log" >&2; fail "the sound server did not start"; }
pacat --playback </dev/zero &
player=$!
for _ in $(seq 200); do [ -n "$(pactl list short sink-inputs)" ] && break; sleep 0.1; done
listing="$("$bundle/Contents/MacOS/earshot")" || fail "earshot failed: $listing"
python3 - "$listing" "$player" <<'PY' || fail "earshot listed: $listing"
import json, sys
sources = {s["key"].split(":")[0] + ":" + s["label"] for s in json.loads(sys.argv[1])}
wanted = {"app:pacat (%s)" % sys.argv[2], "device:Studio"}
sys.exit(0 if wanted <= sources else 1)
PY
step "earshot: $listing"
stop_sound
trap - EXIT
rm -rf "$pulse"

# Each D-Bus service of the package starts on a private session bus and activates as a
# desktop's activation would, and quits through its application's quit action.
add dbus-daemon dbus-bin libglib2.0-bin
bus="$(mktemp -d)"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$bus/socket"
dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile \
  </dev/null >/dev/null 2>&1 &
daemon=$!
trap 'kill "$daemon" 2>/dev/null' EXIT
for _ in $(seq 200); do [ -S "$bus/socket" ] && break; sleep 0.1; done
bus_call() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method "org.freedesktop.DBus.$1" "${@:2}"
}
has_owner() { bus_call NameHasOwner "$1"; }
while read -r file; do
  case "$file" in */dbus-1/services/*.service) ;; *) continue ;; esac
  name="$(sed -n 's/^Name=//p' "$file")"
  rm -f "$data/launcher.log"
  path="/${name//./\/}"
  # What a desktop shell does when the entry is chosen: start the service, activate it.
  bus_call StartServiceByName "$name" 0 >/dev/null || fail "$name could not be started ($file)"
  gdbus call --session --dest "$name" --object-path "$path" \
    --method org.freedesktop.Application.Activate '{}' >/dev/null || fail "$name did not activate"
  for _ in $(seq 200); do
    grep -q 'serving on port' "$data/launcher.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q 'serving on port' "$data/launcher.log" 2>/dev/null && servers ||
    fail "$name started no server"
  gdbus call --session --dest "$name" --object-path "$path" \
    --method org.freedesktop.Application.ActivateAction quit '[]' '{}' >/dev/null ||
    fail "$name did not take the quit action"
  for _ in $(seq 200); do [ "$(has_owner "$name")" = "(false,)" ] && break; sleep 0.1; done
  [ "$(has_owner "$name")" = "(false,)" ] || fail "$name did not quit"
  for _ in $(seq 200); do servers || break; sleep 0.1; done
  ! servers || fail "$name quit and left its server running"
  step "D-Bus activation: $name started its server and quit ($file)"
done < <(dpkg -L quillmere)
kill "$daemon"
wait "$daemon" 2>/dev/null || true
trap - EXIT
unset DBUS_SESSION_BUS_ADDRESS
rm -rf "$bus"

# Removing the package leaves nothing of it behind but the user's data directory.
tree() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
    -o -path /var/cache -o -path /var/lib/apt -o -path /var/log \) -prune -o -print | sort
}
tree >/tmp/before
dpkg -L quillmere | sort >/tmp/owned
ls /var/lib/dpkg/info/quillmere.* >>/tmp/owned
apt-get purge -y -q quillmere >/tmp/purge.log 2>&1 ||
  { cat /tmp/purge.log >&2; fail "apt could not purge the package"; }
tree >/tmp/after
gone="$(comm -23 /tmp/before /tmp/after)"
extra="$(comm -13 /tmp/before /tmp/after)"
[ -z "$extra" ] || fail "the purge added: $extra"
while read -r path; do
  if [ -e "$path" ] && [ ! -d "$path" ] || [ -L "$path" ]; then
    fail "the package's $path is still there"
  fi
done </tmp/owned
left="$(grep -i quillmere /tmp/after | grep -v -F "$data" || true)"
[ -z "$left" ] || fail "left behind after the purge: $left"
[ -f "$data/launcher.log" ] || fail "the user's data directory went with the package"
step "purged: $(echo "$gone" | wc -l) paths gone, only the data directory left"
