# Sourced by wine-run.sh and smoke.sh: Debian's wine64 with the build
# folder's own prefix (WINEPREFIX), quiet, without the Mono and Gecko
# prompts; ensure_prefix creates the prefix on first use (slow: once per
# build folder), under a lock so that two runs do not both create it.
WINE_DIR="${NF_WINE_DIR:-/usr/lib/wine}"
WINE="$WINE_DIR/wine64"
[ -x "$WINE" ] || { echo "wine: $WINE is missing (Debian package wine64)" >&2; exit 2; }
SERVER="$WINE_DIR/wineserver64"
[ -x "$SERVER" ] || SERVER="$WINE_DIR/wineserver"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

ensure_prefix() {
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "wine: creating the Wine prefix $WINEPREFIX (once per build folder; takes a while)"
      "$WINE" wineboot --init >"$WINEPREFIX.log" 2>&1
      "$SERVER" -w
      [ -f "$WINEPREFIX/system.reg" ] || {
        echo "wine: the prefix was not created; see $WINEPREFIX.log" >&2
        exit 1
      }
    fi
  ) 9>"$WINEPREFIX.lock" || exit 1
}
