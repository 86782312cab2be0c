"""Engine.IO handshakes without credentials against the real binary, as a flood comes: how
resident memory moves (at start, at its peak, after the flood, once the sessions that never
signed in have timed out) and velmora's own CPU per handshake. Needs the services of
scripts/services (source their env) and the binary:

    python3 bench/handshake_flood/flood.py build/velmora [handshakes] [connections]
"""
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests/e2e/pms"))
import pms_e2e  # noqa: E402

REQUEST = b"GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
BATCH = 50  # requests written at once on a connection (pipelined)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def flood(port, source, count, statuses):
    s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
    got = {}
    buf = b""

    def need(pred):
        nonlocal buf
        while not pred():
            chunk = s.recv(1 << 16)
            if not chunk:
                raise RuntimeError("connection closed")
            buf += chunk

    left = count
    while left > 0:
        n = min(BATCH, left)
        s.sendall(REQUEST * n)
        for _ in range(n):
            need(lambda: b"\r\n\r\n" in buf)
            head, _, rest = buf.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            buf = rest
            need(lambda: len(buf) >= length)
            buf = buf[length:]
            code = head[9:12].decode()
            got[code] = got.get(code, 0) + 1
        left -= n
    s.close()
    statuses.append(got)


def main():
    pms_e2e.BINARY = os.path.abspath(sys.argv[1])
    total = int(sys.argv[2]) if len(sys.argv) > 2 else 300000
    conns = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    pms_e2e.setUpModule()
    v = pms_e2e.Velmora(flags=["-release"]).wait_http()
    try:
        pid = v.proc.pid
        time.sleep(1)
        start_rss, start_cpu = rss_kib(pid), cpu_seconds(pid)
        peak = [start_rss]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(pid))
                time.sleep(0.05)
        threading.Thread(target=sample, daemon=True).start()
        statuses = []
        began = time.monotonic()
        threads = [threading.Thread(target=flood, args=(v.port, "127.0.%d.%d" % (1 + i // 250, 1 + i % 250),
                                                        total // conns, statuses)) for i in range(conns)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - began
        done.set()
        cpu = cpu_seconds(pid) - start_cpu
        after = rss_kib(pid)
        time.sleep(float(os.environ.get("FLOOD_SETTLE", "62")))  # the default ping time-out, 60 s: every session not signed in is gone
        settled = rss_kib(pid)
        merged = {}
        for st in statuses:
            for k, n in st.items():
                merged[k] = merged.get(k, 0) + n
        print("handshakes: %d in %.1f s over %d connections from %d addresses; answers %s"
              % (sum(merged.values()), took, conns, conns, dict(sorted(merged.items()))))
        print("resident memory: start %.1f MiB, peak %.1f MiB (+%.1f), after %.1f MiB, after the ping time-out "
              "%.1f MiB (+%.1f)" % (start_rss / 1024, peak[0] / 1024, (peak[0] - start_rss) / 1024, after / 1024,
                                    settled / 1024, (settled - start_rss) / 1024))
        print("velmora CPU: %.2f s, %.1f us per handshake" % (cpu, cpu / max(1, sum(merged.values())) * 1e6))
    finally:
        v.stop()
        pms_e2e.tearDownModule()


if __name__ == "__main__":
    main()
