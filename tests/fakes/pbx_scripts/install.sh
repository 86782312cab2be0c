#!/usr/bin/env bash
# Installs the recording stubs of the PBX's scripts and tools under ROOT (a VELMORA_ROOT):
#   ROOT/etc/scripts/{check_dnd_pms.sh,setwmsg_pms.sh,setdnd.sh,set_wakeup_call_pms.sh,gen_pjsip_conf}
#   ROOT/usr/sbin/asterisk
# Each run appends {"argv": [...]} to the file named by VELMORA_STUB_LOG.
set -euo pipefail
root=${1:?usage: install.sh ROOT}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$root/etc/scripts" "$root/usr/sbin" "$root/var/spool/asterisk/voicemail/default"
for s in check_dnd_pms.sh setwmsg_pms.sh setdnd.sh set_wakeup_call_pms.sh gen_pjsip_conf; do
  install -m 0755 "$here/record_argv.sh" "$root/etc/scripts/$s"
done
install -m 0755 "$here/record_argv.sh" "$root/usr/sbin/asterisk"
