#!/usr/bin/env python3
"""Stand-in for a PBX script or /usr/sbin/asterisk: appends one JSON line with its argument
vector ({"argv": [name, arg1, ...]}, name = the basename it was called by) to the file named
by VELMORA_STUB_LOG, and does nothing else. One write() per line, so concurrent runs do not
interleave."""
import json
import os
import sys

log = os.environ.get("VELMORA_STUB_LOG")
if log:
    argv = [os.path.basename(sys.argv[0])] + sys.argv[1:]
    line = (json.dumps({"argv": argv}) + "\n").encode()
    fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)
sys.exit(int(os.environ.get("VELMORA_STUB_EXIT", "0")))
