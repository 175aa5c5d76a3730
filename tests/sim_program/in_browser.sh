# Sourced by the browser tests: loads a page in headless Chromium with every host name
# unresolvable, once for its DOM after the scripts ran and once for a screenshot.
# in_browser CHROMIUM PAGE OUT_DIR SHOT_NAME WIDTH,HEIGHT
#   writes OUT_DIR/dom.html, OUT_DIR/browser.log (console messages included) and OUT_DIR/SHOT_NAME
browser_flags=(--headless --disable-gpu --no-first-run --disable-background-networking
  --disable-component-update --disable-sync --host-resolver-rules="MAP * ~NOTFOUND")
# Chromium's sandbox refuses to run as root.
[ "$(id -u)" -eq 0 ] && browser_flags+=(--no-sandbox)

# dom_of CHROMIUM URL OUT_DIR DOM_NAME: the DOM of URL after its scripts ran, in OUT_DIR/DOM_NAME;
# console messages appended to OUT_DIR/browser.log
dom_of() {
  local chromium=$1 url=$2 out=$3 dom=$4
  timeout 60 "$chromium" "${browser_flags[@]}" --user-data-dir="$out/profile-dom" \
    --enable-logging=stderr --v=0 --dump-dom "$url" >"$out/$dom" 2>>"$out/browser.log"
  rm -rf "$out/profile-dom"
}

in_browser() {
  local chromium=$1 page=$2 out=$3 shot=$4 size=$5
  : >"$out/browser.log"
  dom_of "$chromium" "file://$page" "$out" dom.html
  timeout 60 "$chromium" "${browser_flags[@]}" --user-data-dir="$out/profile-shot" --hide-scrollbars \
    --window-size="$size" --screenshot="$out/$shot" "file://$page" >/dev/null 2>>"$out/browser.log"
  rm -rf "$out/profile-shot"
}
