#!/usr/bin/env bash
# Size and resident memory of the cross-built velmora under user-mode emulation:
#
#   bench/arm/memory.sh arm64|armhf      (after scripts/cross ARCH, which builds it)
#
# Prints the binary's size unstripped (RelWithDebInfo, as built) and stripped (as packaged),
# then the resident set at idle and with 100 Socket.IO clients connected, with a private
# MariaDB and Redis. Under qemu the resident set is the emulator's process: the program's
# own memory plus qemu's and its translated code, so it is an upper bound of the native one.
# No timings: under emulation they mean nothing.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
arch=${1:?usage: bench/arm/memory.sh arm64|armhf}
top=${VELMORA_CROSS_DIR:-$repo/build-cross-$arch}
[ -x "$top/velmora" ] || { echo "no $top/velmora: run scripts/cross $arch first" >&2; exit 1; }
deb=$(ls "$top"/velmora_*_"$arch".deb | head -1)

tmp=$(mktemp -d /tmp/velmora-armmem.XXXXXX)
svc=$tmp/svc
cleanup() { "$repo/scripts/services" stop "$svc" >/dev/null 2>&1 || true; rm -rf "$tmp"; }
trap cleanup EXIT INT TERM
dpkg-deb -x "$deb" "$tmp/pkg"
unstripped=$(stat -c %s "$top/build/velmora")
stripped=$(stat -c %s "$tmp/pkg/usr/bin/velmora")
echo "$arch: velmora $unstripped bytes unstripped, $stripped bytes stripped"

"$repo/scripts/services" start "$svc" >/dev/null
# shellcheck disable=SC1091
source "$svc/env"
VELMORA_BINARY="$top/velmora" node "$repo/bench/arm/memory.js"
