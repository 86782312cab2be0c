#!/usr/bin/env bash
# Stand-in for a PBX script or /usr/sbin/asterisk: appends one JSON line with its argument
# vector ({"argv": [name, arg1, ...]}, name = the basename it was called by) to the file
# named by VELMORA_STUB_LOG, and does nothing else. Builtins only, so a run is cheap even on
# a loaded machine; the line goes out in one write, so concurrent runs do not interleave.
set -f
json_word() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  s=${s//$'\t'/\\t}
  printf '"%s"' "$s"
}
if [ -n "${VELMORA_STUB_LOG:-}" ]; then
  line='{"argv": ['$(json_word "${0##*/}")
  for a in "$@"; do line+=", $(json_word "$a")"; done
  printf '%s]}\n' "$line" >>"$VELMORA_STUB_LOG"
fi
exit "${VELMORA_STUB_EXIT:-0}"
