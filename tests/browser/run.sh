#!/usr/bin/env bash
# The browser test: Debian's chromium (and Firefox ESR) under Xvfb opens the example web page, and a quorvane://
# link from that page reaches the built agent the way it does on a desktop: chromium hands it to
# xdg-open, which runs the quorvane.desktop registered for x-scheme-handler/quorvane in a
# temporary home. A managed chromium policy lets the page's origin open such links without a
# question; it is the machine's, so it exists only while this test runs. Firefox ESR takes its
# handler preferences from the test's own profile instead (tests/browser/page-test.js).
# Usage: run.sh AGENT EXAMPLE_SERVER (ctest passes the built ones).
# Exit 77 (a skip, for ctest) when chromium, Xvfb, xdg-utils, node or the npm packages are missing
# or the policy cannot be written (not root); QUORVANE_REQUIRE_BROWSER=1 makes that a failure.
set -euo pipefail
agent=${1:?usage: run.sh AGENT EXAMPLE_SERVER}
example=${2:?usage: run.sh AGENT EXAMPLE_SERVER}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
policy_dir=/etc/chromium/policies/managed
# Last in name order, so it wins over any other file that sets the same policy.
policy=$policy_dir/zz-quorvane-browser-test.json

skip() {
  if [ "${QUORVANE_REQUIRE_BROWSER:-0}" = 1 ]; then
    echo "FAILED: $* (QUORVANE_REQUIRE_BROWSER=1; install with: bash scripts/install-deps --browser)" >&2
    exit 1
  fi
  echo "SKIPPED: $* (install with: bash scripts/install-deps --browser)"
  exit 77
}
for tool in chromium firefox-esr xvfb-run xdg-open xdg-mime node; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -d "$here/node_modules/puppeteer-core" ] || skip "the npm packages of tests/browser are not installed"
[ -w /etc ] || skip "the managed chromium policy needs root"

work=$(mktemp -d /tmp/quorvane-browser.XXXXXX)
# xdg-open takes the first word of the desktop entry's Exec as the program, quoted or not: the
# agent is named by a path without spaces, wherever the build lies.
ln -s "$agent" "$work/quorvane"
example_pid=
made_dirs=()
cleanup() {
  rm -f "$policy"
  # Only the directories this test made, innermost first.
  for ((i = ${#made_dirs[@]} - 1; i >= 0; i--)); do rmdir "${made_dirs[i]}" 2>/dev/null || true; done
  HOME=$work/home "$agent" --quit >/dev/null 2>&1 || true
  [ -z "$example_pid" ] || kill "$example_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The home: the demo card, and the agent registered for quorvane:// links as the package does.
export HOME=$work/home XDG_RUNTIME_DIR=$work/run QUORVANE_LOG_DIR=$work/log
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$QUORVANE_LOG_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
bash "$repo/scripts/demo-card" "$HOME" >/dev/null
export SOFTHSM2_CONF=$HOME/softhsm2.conf QT_QPA_PLATFORM=offscreen
# With no handler, xdg-open would try a browser: let it find none.
export BROWSER=true
register() {
  mkdir -p "$XDG_DATA_HOME/applications"
  cat > "$XDG_DATA_HOME/applications/quorvane.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Quorvane
Exec=$work/quorvane %u
NoDisplay=true
MimeType=x-scheme-handler/quorvane;
DESKTOP
  xdg-mime default quorvane.desktop x-scheme-handler/quorvane
}
unregister() {
  rm -f "$XDG_DATA_HOME/applications/quorvane.desktop" "$XDG_CONFIG_HOME/mimeapps.list"
}

# The example server on a free loopback port; its first line is the page's address. It trusts the
# demo CA that issued the demo card's certificate.
"$example" --port 0 --ca "$HOME/ca.pem" > "$work/example.out" 2>&1 &
example_pid=$!
for _ in $(seq 50); do [ -s "$work/example.out" ] && break; sleep 0.1; done
url=$(head -n1 "$work/example.out")
case "$url" in http://127.0.0.1:*/) ;; *) echo "the example server did not start: $url" >&2; exit 1 ;; esac
origin=${url%/}

for dir in /etc/chromium /etc/chromium/policies "$policy_dir"; do
  [ -d "$dir" ] || { mkdir "$dir" && made_dirs+=("$dir"); }
done
printf '{"AutoLaunchProtocolsFromOrigins":[{"protocol":"quorvane","allowed_origins":["%s"]}]}\n' "$origin" > "$policy"

drive() {
  BROWSER_KIND=${2:-chromium} MODE=$1 PAGE_URL=$url CARD_NUMBER=$(cat "$HOME/card-number") PROFILE_DIR=$work/profile-$1-${2:-chromium} AGENT=$agent \
    xvfb-run -a -s "-screen 0 1280x1024x24" node "$here/page-test.js" 2> "$work/driver-$1.log" || {
    echo "--- the driver's stderr (chromium's log):" >&2
    grep -v -i 'dbus\|bus.cc\|Fontconfig' "$work/driver-$1.log" | tail -n 30 >&2
    echo "--- the agent's log:" >&2
    tail -n 40 "$QUORVANE_LOG_DIR"/* 2>/dev/null >&2 || true
    return 1
  }
}

echo "== chromium with quorvane.desktop registered"
register
drive installed
echo "== Firefox ESR with quorvane.desktop registered"
HOME=$work/home "$agent" --quit >/dev/null 2>&1 || true
drive installed firefox
echo "== chromium with no handler for quorvane://"
HOME=$work/home "$agent" --quit >/dev/null 2>&1 || true
unregister
drive not-installed
