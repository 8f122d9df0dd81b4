# Sourced by the end-to-end scripts: start_private_display starts an Xvfb of the test's own and
# exports DISPLAY, with the pid in $xvfb. Xvfb picks the display number itself (-displayfd), so two
# tests started at once never share a server, and one ending never takes the other's display away.
# Returns 1, leaving DISPLAY as it was, when no Xvfb can start.
start_private_display() {
  xvfb=""
  command -v Xvfb >/dev/null || return 1
  local f n=""
  f=$(mktemp) || return 1
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$f" >/dev/null 2>&1 &
  xvfb=$!
  # The number is written once the server accepts connections.
  for _ in $(seq 150); do
    n=$(tr -dc '0-9' <"$f")
    [ -n "$n" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$f"
  if [ -z "$n" ]; then
    kill "$xvfb" 2>/dev/null
    xvfb=""
    return 1
  fi
  export DISPLAY=:$n
}
