#!/usr/bin/env bash
# One desktop of the desktop test, as its unprivileged user, inside the network and process
# namespaces run.sh made (192.0.2.1 is an address of their loopback device): the compositor (or X
# server and window manager), chromium focused on it, then quorvane-server on 192.0.2.1 asks the
# agent for a signature. The question before a new server and then the PIN question must each come
# up over chromium as a dialog of its natural size (floating where the window manager tiles),
# active, with the focus on Deny and on the PIN field, and read well through AT-SPI. They are
# answered from the keyboard through the compositor (Tab Space on the question, the PIN and Return
# in the PIN dialog), and the server must receive a signature that verifies.
# Usage: session.sh KIND (sway, mutter, kwin, openbox, i3). From run.sh: WORK (the user's
# directory), HOME (with the demo card) and the XDG directories, AGENT, SERVER, HERE (this
# directory), SHOTS (where screenshots go; empty for none).
set -euo pipefail
kind=${1:?usage: session.sh KIND}
: "${WORK:?}" "${AGENT:?}" "${SERVER:?}" "${HERE:?}" "${HOME:?}" "${XDG_RUNTIME_DIR:?}"
out=$WORK/$kind
mkdir -p "$out"
export QUORVANE_LOG_DIR=$out/log SOFTHSM2_CONF=$HOME/softhsm2.conf
mkdir -p "$QUORVANE_LOG_DIR"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM SWAYSOCK I3SOCK
# Qt speaks to AT-SPI without waiting for a screen reader to ask for it.
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 NO_AT_BRIDGE=0
python=/usr/bin/python3

consent_title="Quorvane: allow a new server?"
pin_title="Quorvane: sign with your smart card"

say() { printf '[%s] %s\n' "$kind" "$*" >&2; }
fail() {
  say "FAILED: $*" >&2
  for file in "$out"/*.log "$QUORVANE_LOG_DIR"/*; do
    [ -f "$file" ] || continue
    echo "--- $file" >&2
    grep -v -i 'dbus\|fontconfig\|libEGL\|mesa' "$file" | tail -n 25 >&2 || true
  done
  exit 1
}
# Runs the command until it succeeds, for a bounded number of tries (a missing window fails).
until_ok() {
  local tries=$1
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

# The request: a SHA-256 hash to sign with the demo card's qualified certificate.
pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --token-label "Quorvane Demo" --read-object --type cert \
  --id 01 -o "$out/certificate.der" > /dev/null
printf 'Signed on %s.\n' "$kind" > "$out/document.txt"
printf '{"command":"sign_hash","certificate":"%s","hash_type":"SHA-256","hashes":["%s"]}\n' \
  "$(base64 -w0 < "$out/certificate.der")" "$(openssl dgst -sha256 -binary "$out/document.txt" | base64 -w0)" \
  > "$out/sign.script"

# --- the desktops

start_sway() {
  {
    echo "output HEADLESS-1 resolution 1280x800"
    echo "xwayland disable"
    # The bar of a usual sway desktop, which takes its share of the output.
    if command -v waybar > /dev/null; then printf 'bar {\n  swaybar_command waybar\n}\n'; fi
  } > "$out/sway.conf"
  WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway -c "$out/sway.conf" > "$out/sway.log" 2>&1 &
  until_ok 100 compgen -G "$XDG_RUNTIME_DIR/sway-ipc.*.sock" > /dev/null || fail "sway did not start"
  SWAYSOCK=$(compgen -G "$XDG_RUNTIME_DIR/sway-ipc.*.sock")
  export SWAYSOCK WAYLAND_DISPLAY=wayland-1
  until_ok 100 test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" || fail "sway has no Wayland socket"
  # Headless, the seat has no keyboard: each wtype would bring one and take it away again, and
  # clients lose the keyboard focus with it. One that stays, as on a real machine.
  wtype -s 3600000 &
  platform=wayland
}

start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$out/display" > "$out/xvfb.log" 2>&1 &
  until_ok 100 test -s "$out/display" || fail "Xvfb did not start"
  export DISPLAY=:$(cat "$out/display")
  until_ok 100 xprop -root _NET_WM_NAME > /dev/null 2>&1 || fail "Xvfb takes no connections"
  platform=xcb
}

start_openbox() {
  start_xvfb
  openbox > "$out/openbox.log" 2>&1 &
  until_ok 100 xprop -root _NET_SUPPORTING_WM_CHECK > /dev/null 2>&1 || fail "openbox did not start"
  until_ok 100 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || fail "openbox did not start"
}

start_i3() {
  start_xvfb
  printf '# i3 config file (v4)\nfont pango:DejaVu Sans 10\nbar {\n  status_command i3status\n}\n' > "$out/i3.conf"
  command -v i3status > /dev/null || sed -i '/^bar/,/^}/d' "$out/i3.conf"
  # Now and then i3 finds no display right after Xvfb took its first client ("Cannot open
  # display") and ends at once: it gets three tries.
  local try
  for try in 1 2 3; do
    i3 -c "$out/i3.conf" >> "$out/i3.log" 2>&1 &
    if until_ok 30 i3-msg -t get_version > /dev/null 2>&1; then
      return 0
    fi
    kill $! 2> /dev/null || true
  done
  fail "i3 did not start"
}

# A Wayland compositor nested in Xvfb: it takes its keyboard from the X server, so xdotool types
# through it to its focused client, and its window is the screenshot.
nested() {
  local title=$1
  shift
  start_xvfb
  export WAYLAND_DISPLAY=wayland-$kind
  "${@//@DISPLAY@/$DISPLAY}" > "$out/$kind.log" 2>&1 &
  until_ok 150 test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" || fail "$kind did not start"
  local window
  local shown='xwininfo -root -children | grep -F "\"$0" | grep -o "0x[0-9a-f]*" | head -n1 | grep .'
  until_ok 100 sh -c "$shown" "$title" > /dev/null ||
    fail "$kind shows no window: $(xwininfo -root -children 2>&1 | tail -n 5)"
  window=$(sh -c "$shown" "$title")
  xdotool windowmove "$window" 0 0 windowfocus --sync "$window" mousemove --window "$window" 640 400
  platform=wayland
}

start_mutter() {
  MUTTER_DEBUG_DUMMY_MODE_SPECS=1280x800 nested mutter \
    mutter --nested --wayland --no-x11 --wayland-display="wayland-$kind"
}

start_kwin() {
  # Debian's kwin_wayland carries a file capability (cap_sys_resource) that the bounding set of a
  # container may lack, and then cannot be run at all: a copy without it runs.
  cp "$(command -v kwin_wayland)" "$out/kwin_wayland"
  nested "KDE Wayland Compositor" "$out/kwin_wayland" --x11-display "@DISPLAY@" --width 1280 --height 800 \
    --socket "wayland-$kind" --no-lockscreen --no-global-shortcuts
}

# --- chromium, focused first

start_chromium() {
  local ozone=x11
  [ "$platform" = wayland ] && ozone=wayland
  # Its windows reach AT-SPI only when told that assistive technology is on.
  ACCESSIBILITY_ENABLED=1 GNOME_ACCESSIBILITY=1 chromium --ozone-platform=$ozone --force-renderer-accessibility --no-sandbox --no-first-run --disable-gpu --disable-background-networking \
    --disable-component-update --disable-sync --password-store=basic --user-data-dir="$out/chromium" \
    --window-size=1280,800 "data:text/html,<title>A web page</title><h1>A web page asks for a signature</h1>" \
    > "$out/chromium.log" 2>&1 &
}

chromium_focused() {
  case $kind in
    sway) swaymsg -t get_tree | $python "$HERE/tree.py" "A web page - Chromium" | grep -q '"focused": true' ;;
    i3) i3-msg -t get_tree | $python "$HERE/tree.py" "A web page - Chromium" | grep -q '"focused": true' ;;
    *) xdotool getactivewindow getwindowname 2> /dev/null | grep -q "A web page" ;;
  esac
}

# --- the dialogs

screenshot() {
  [ -n "${SHOTS:-}" ] || return 0
  case $kind in
    sway) grim "$out/$1.png" ;;
    *) import -window root "$out/$1.png" ;;
  esac
}

# The window manager's view of the dialog: floating (tiling managers), focused, its size the
# dialog's own (as AT-SPI reports it), centred in the workspace.
check_tiling() {
  local title=$1 size=$2 view
  view=$( (if [ "$kind" = sway ]; then swaymsg -t get_tree; else i3-msg -t get_tree; fi) | $python "$HERE/tree.py" "$title") ||
    fail "$kind has no window named $title"
  say "$kind: $view"
  $python - "$view" "$size" << 'PYTHON' || fail "$kind does not show \"$title\" as a floating focused dialog of its own size: $view"
import json, sys
view, size = json.loads(sys.argv[1]), json.loads(sys.argv[2])
rect, area = view["rect"], view["area"]
centre = lambda r: (r["x"] + r["width"] / 2, r["y"] + r["height"] / 2)
assert view["floating"] and view["focused"], "not floating or not focused"
assert view["content"] == size, "content %s, dialog %s" % (view["content"], size)
# Within a bar's height: on X11 the dialog centres itself on the screen, bars included.
assert all(abs(a - b) <= 48 for a, b in zip(centre(rect), centre(area))), "not centred"
PYTHON
}

# The X11 view: the dialog window type, a fixed size (min = max = its size), above the others,
# active.
check_x11() {
  local title=$1 size=$2 id hints type state geometry
  id=$(xdotool search --name "^${title//\?/\\?}\$" | head -n1) || true
  [ -n "$id" ] || fail "no X window named $title"
  type=$(xprop -id "$id" _NET_WM_WINDOW_TYPE)
  state=$(xprop -id "$id" _NET_WM_STATE)
  hints=$(xprop -id "$id" WM_NORMAL_HINTS)
  geometry=$(xdotool getwindowgeometry "$id")
  say "X11: $type; $state; $(echo "$hints" | tr -s '\n\t ' ' '); $(echo "$geometry" | tr -s '\n ' ' ')"
  echo "$type" | grep -q "_NET_WM_WINDOW_TYPE_DIALOG" || fail "$title is no dialog window"
  echo "$state" | grep -q "_NET_WM_STATE_ABOVE" || fail "$title does not stay above"
  local w h
  # AT-SPI gives the size in Qt's own pixels, X11 in the screen's.
  w=$($python -c 'import json,sys; print(json.loads(sys.argv[1])[0] * int(sys.argv[2]))' "$size" "${QT_SCALE_FACTOR:-1}")
  h=$($python -c 'import json,sys; print(json.loads(sys.argv[1])[1] * int(sys.argv[2]))' "$size" "${QT_SCALE_FACTOR:-1}")
  echo "$hints" | grep -q "program specified minimum size: $w by $h" || fail "$title has no minimum size $w x $h"
  echo "$hints" | grep -q "program specified maximum size: $w by $h" || fail "$title has no maximum size $w x $h"
  echo "$geometry" | grep -q "Geometry: ${w}x${h}" || fail "$title is not shown at ${w}x${h}"
  local x y
  x=$(echo "$geometry" | sed -n 's/.*Position: \([0-9]*\),.*/\1/p')
  y=$(echo "$geometry" | sed -n 's/.*Position: [0-9]*,\([0-9]*\).*/\1/p')
  # Qt centres the dialog with its guess of the frame, which the window manager then adds.
  [ $((x + w / 2 - 640)) -le 64 ] && [ $((640 - x - w / 2)) -le 64 ] && [ $((y + h / 2 - 400)) -le 64 ] &&
    [ $((400 - y - h / 2)) -le 64 ] || fail "$title is not centred on the 1280x800 screen"
  [ "$(xdotool getactivewindow)" = "$id" ] || fail "$title is not the active window"
  if [ "$kind" = i3 ]; then check_tiling "$title" "$size"; fi
}

# Waits for the dialog through AT-SPI (active, a control focused) and checks what the window
# manager made of it; prints the AT-SPI reading.
dialog() {
  local title=$1 reading size
  reading=$($python "$HERE/atspi.py" dialog "$title") || fail "no active dialog \"$title\" with a focused control"
  size=$($python -c 'import json,sys; print(json.dumps(json.loads(sys.argv[1])["size"]))' "$reading")
  case $kind in
    sway) check_tiling "$title" "$size" ;;
    openbox | i3) check_x11 "$title" "$size" ;;
  esac
  echo "$reading"
}

expect() {
  local reading=$1 what=$2 code=$3
  $python -c "import json,sys; r=json.loads(sys.argv[1]); assert $code, r" "$reading" > /dev/null 2>&1 ||
    fail "AT-SPI: $what: $reading"
}

key() {
  case $kind in
    sway) wtype "$@" ;;
    *) xdotool "$@" ;;
  esac
}

# --- the run

# As with a screen reader running: programs offer their windows to AT-SPI (chromium too).
dbus-send --session --type=method_call --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
  string:org.a11y.Status string:IsEnabled variant:boolean:true || fail "no AT-SPI bus"
"start_$kind"
say "$kind runs; chromium starts"
start_chromium
if [ "$kind" = mutter ] || [ "$kind" = kwin ]; then
  $python "$HERE/atspi.py" active "A web page - Chromium" > /dev/null ||
    fail "chromium did not get the focus: $($python "$HERE/atspi.py" windows)"
else
  until_ok 150 chromium_focused || fail "chromium did not get the focus"
fi

export QT_QPA_PLATFORM=$platform
# One desktop at 200 %: the dialogs must keep their natural size there too, and fit.
if [ "$kind" = openbox ]; then export QT_SCALE_FACTOR=2; fi
say "the server on 192.0.2.1 hands the agent a link"
"$SERVER" --protocol signer --address 192.0.2.1 --agent "$AGENT" --timeout 60 --quiet "$out/sign.script" \
  > "$out/server.out" 2> "$out/server.log" &
server_pid=$!

reading=$(dialog "$consent_title")
say "consent: $reading"
expect "$reading" "the consent dialog" 'r["role"] == "dialog" and r["focused"]["name"] == "Deny"'
expect "$reading" "what it asks" '"192.0.2.1" in r["description"] and "192.0.2.1" in r["focused"]["description"] and "Protocol: signer" in r["description"]'
$python "$HERE/atspi.py" sensitive "$consent_title" "Allow once" > /dev/null || fail "Allow once is never armed"
# From Deny, Tab reaches Allow once; Space presses it.
case $kind in
  sway) key -k Tab ;;
  *) key key Tab ;;
esac
$python "$HERE/atspi.py" focused "$consent_title" "Allow once" > /dev/null || fail "Tab did not reach Allow once"
case $kind in
  sway) key -k space ;;
  *) key key space ;;
esac

reading=$(dialog "$pin_title")
say "PIN: $reading"
expect "$reading" "the PIN dialog" 'r["role"] == "dialog" and r["focused"]["role"] == "password text" and r["focused"]["name"] == "Current PIN"'
expect "$reading" "what it asks" '"Demo Card Holder" in r["focused"]["description"] and "192.0.2.1" in r["focused"]["description"] and r["buttons"] == ["Cancel", "OK"]'
screenshot "desktop-$kind"
case $kind in
  sway) key 123456 -k Return ;;
  *) key type 123456 && key key Return ;;
esac

wait "$server_pid" || fail "the server ended with $?: $(cat "$out/server.out")"
signature=$($python -c '
import json, sys
for line in open(sys.argv[1]):
    if line.startswith("< "):
        print(json.loads(line[2:])["result"][0]["signature"])' "$out/server.out" 2> /dev/null) || true
[ -n "$signature" ] || fail "no signature: $(cat "$out/server.out")"
echo "$signature" | base64 -d > "$out/signature.bin"
openssl x509 -inform DER -in "$out/certificate.der" -pubkey -noout > "$out/public.pem"
openssl dgst -sha256 -verify "$out/public.pem" -signature "$out/signature.bin" "$out/document.txt" > /dev/null ||
  fail "the signature does not verify"
"$AGENT" --quit > /dev/null 2>&1 || true
if [ -n "${SHOTS:-}" ]; then cp "$out/desktop-$kind.png" "$SHOTS/"; fi
say "passed: both dialogs came up focused over chromium and were answered from the keyboard; the signature verifies"
