#!/usr/bin/env bash
# The desktop test: the agent's question dialogs on a real compositor or X11 window manager, with
# chromium focused before them, as a person meets them. KIND is one of:
#   sway     sway (wlroots, tiling) headless with waybar; checked with swaymsg, typed with wtype
#   mutter   GNOME's mutter as a Wayland compositor nested in Xvfb; checked through AT-SPI,
#            typed with xdotool into its window, which hands the keys to the focused client
#   kwin     KDE's kwin_wayland nested in Xvfb, likewise
#   openbox  Xvfb with openbox (stacking); checked with xprop and xdotool, typed with xdotool
#   i3       Xvfb with i3 (tiling); checked with i3-msg, xprop and xdotool, typed with xdotool
# mutter --headless and kwin_wayland --virtual start here as well, but a test cannot type into
# them: neither offers the virtual-keyboard protocol wtype speaks (kwin has only its own
# fake-input protocol, mutter its RemoteDesktop D-Bus API over PipeWire), nor a screenshot without
# such services. Nested, each takes the X server's keyboard and shows up in its screenshot.
# Everything of the desktop runs as an unprivileged user of its own (compositors refuse root),
# made here when missing, in network and process namespaces of the test's own: 192.0.2.1
# (documentation range, routed nowhere) is an address of their loopback device, so the server
# there is one the user must allow, and every process of the desktop ends with the namespace.
# tests/desktop/session.sh has the steps and the checks.
# Usage: run.sh KIND AGENT SERVER (ctest passes the built ones). QUORVANE_DESKTOP_SHOTS=DIR keeps
# a screenshot of the PIN dialog over chromium as DIR/desktop-KIND.png.
# Exit 77 (a skip, for ctest) when not root or a program is missing, unless
# QUORVANE_REQUIRE_DESKTOPS=1 makes that a failure.
set -euo pipefail
kind=${1:?usage: run.sh KIND AGENT SERVER}
agent=${2:?usage: run.sh KIND AGENT SERVER}
server=${3:?usage: run.sh KIND AGENT SERVER}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
user=quorvane-desktop

skip() {
  if [ "${QUORVANE_REQUIRE_DESKTOPS:-0}" = 1 ]; then
    echo "FAILED: $* (QUORVANE_REQUIRE_DESKTOPS=1; install with: bash scripts/install-deps --desktops)" >&2
    exit 1
  fi
  echo "SKIPPED: $* (install with: bash scripts/install-deps --desktops)"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "the desktop test needs root for its user and its namespaces"
tools=(chromium dbus-run-session unshare setpriv ip softhsm2-util pkcs11-tool openssl xdotool Xvfb)
case $kind in
  sway) tools+=(sway swaymsg wtype grim) ;;
  mutter) tools+=(mutter import) ;;
  kwin) tools+=(kwin_wayland import) ;;
  openbox) tools+=(openbox xprop import) ;;
  i3) tools+=(i3 i3-msg xprop import) ;;
  *) echo "unknown desktop: $kind" >&2; exit 2 ;;
esac
for tool in "${tools[@]}"; do
  command -v "$tool" > /dev/null || skip "$tool is not installed"
done
/usr/bin/python3 -c 'import pyatspi' 2> /dev/null || skip "python3-pyatspi is not installed"
if ! id "$user" > /dev/null 2>&1; then
  useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
fi

work=$(mktemp -d /tmp/quorvane-desktop.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
# The user reaches its own copies: the build and the checkout may lie under a private directory.
mkdir -p "$work/bin" "$work/home" "$work/shots" "$work/run" "$work/config" "$work/cache" "$work/state"
chmod 700 "$work/run"
cp "$agent" "$work/bin/quorvane"
cp "$server" "$work/bin/quorvane-server"
cp "$here/session.sh" "$here/atspi.py" "$here/tree.py" "$work/bin/"
bash "$repo/scripts/demo-card" "$work/home" > /dev/null
# No PinEntryProgram, so the agent asks with its own dialogs; ws:// to a host outside loopback.
sed -i '/<key>PinEntryProgram<\/key>/,+1d; s|^</dict>$|  <key>AllowInsecureServers</key>\n  <true/>\n</dict>|' \
  "$work/home/Quorvane.xml"
chown -R "$user:" "$work"
# X servers inside get a socket directory of their own, over the machine's.
mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix

start=$(date +%s)
status=0
unshare --net --pid --fork --mount-proc bash -c '
  set -e
  ip link set lo up
  ip addr add 192.0.2.1/32 dev lo
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
  exec setpriv --reuid="$0" --regid="$0" --init-groups \
    env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 WORK="$1" AGENT="$1/bin/quorvane" \
      SERVER="$1/bin/quorvane-server" HERE="$1/bin" SHOTS="$2" HOME="$1/home" XDG_RUNTIME_DIR="$1/run" \
      XDG_CONFIG_HOME="$1/config" XDG_CACHE_HOME="$1/cache" XDG_STATE_HOME="$1/state" \
      dbus-run-session -- bash "$1/bin/session.sh" "$3"
' "$user" "$work" "${QUORVANE_DESKTOP_SHOTS:+$work/shots}" "$kind" || status=$?
echo "[$kind] $(($(date +%s) - start)) s"
if [ "$status" = 0 ] && [ -n "${QUORVANE_DESKTOP_SHOTS:-}" ]; then
  mkdir -p "$QUORVANE_DESKTOP_SHOTS"
  cp "$work/shots/desktop-$kind.png" "$QUORVANE_DESKTOP_SHOTS/"
fi
exit "$status"
