#!/usr/bin/env python3
"""The AMI path of the running product: the real `velmora web` binary, logged in to a fake
Asterisk that replays the recorded Asterisk 22 sessions over and over as fast as velmora
reads, in three configurations (no CRM with amiWithoutCrm, vtiger, Zoho; the CRM is an
answering fake on loopback). Reports, per configuration, the events velmora consumed per
second of its own CPU (utime + stime of the velmora process from /proc/PID/stat, the fakes,
MariaDB and Redis not counted), its peak thread count while paced slowly and while flooded,
and its peak resident memory.

    scripts/services start /tmp/svc && source /tmp/svc/env
    python3 bench/ami_product/run.py build/velmora [REPEAT] [ROUNDS]

REPEAT (default 200) is how many times the block of every recorded event is replayed per
round; ROUNDS (default 3) rounds per configuration, the best and the median are printed. A
fourth argument (none,CRM_vtiger,CRM_zoho) picks configurations.
"""
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
sys.path.insert(0, os.path.join(REPO, "tests/fakes/fake_ami"))
sys.path.insert(0, os.path.join(REPO, "tests/fakes/fake_crm"))
sys.path.insert(0, os.path.join(REPO, "tests/e2e/fault"))
from fake_ami_client import FakeAmiProcess  # noqa: E402
from fake_crm import FakeCrm  # noqa: E402
import fault_common as fc  # noqa: E402

# The full set of recordings when it is at hand, else the copy kept with the tests.
TRANSCRIPTS = next((d for d in (os.environ.get("VELMORA_AMI_TRANSCRIPTS", ""), os.path.join(REPO, "../shared/ami-transcripts"),
                                "/work/shared/ami-transcripts", os.path.join(REPO, "tests/fixtures/ami-transcripts"))
                    if d and os.path.isdir(d)), None)
TICK = os.sysconf("SC_CLK_TCK")
AMI_USER, AMI_SECRET = "admin", "ami-secret-bench"


def recorded_events():
    """Every event Asterisk sent in the recordings, in order, as header pairs. Answers to the
    recorded client's actions (Response messages, events carrying its ActionID) are left out:
    the live session has its own actions."""
    events = []
    for path in sorted(glob.glob(os.path.join(TRANSCRIPTS, "*.txt"))):
        if path.endswith(".sent.txt"):
            continue
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "surrogateescape")
        for block in text.split("\r\n\r\n"):
            lines = [l for l in block.split("\r\n") if l and not l.startswith("Asterisk Call Manager/")]
            pairs = []
            for line in lines:
                name, sep, value = line.partition(":")
                if sep:
                    pairs.append([name, value.strip()])
            names = {n.lower() for n, _ in pairs}
            if pairs and pairs[0][0].lower() == "event" and "actionid" not in names:
                events.append(pairs)
    return events


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def wait_idle(pid, settle=0.3, limit=120):
    """Waits until the process has used no CPU for `settle` seconds; returns the CPU time then."""
    last = cpu_seconds(pid)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        time.sleep(settle)
        now = cpu_seconds(pid)
        if now - last < 1.0 / TICK + 1e-9:
            return now
        last = now
    return last


class Product:
    """velmora web on a private root, database and the test Redis."""

    def __init__(self, apitype, ami, crm):
        self.tmp = tempfile.TemporaryDirectory(prefix="velmora-bench-ami-")
        d = self.tmp.name
        self.db = fc.Database("amibench")
        root = os.path.join(d, "root")
        os.makedirs(os.path.join(root, "etc/asterisk"))
        os.makedirs(os.path.join(d, "log"))
        os.makedirs(os.path.join(d, "i18n"))
        settings = {"enable": "yes", "apitype": apitype, "username": "pms", "password": "pms-bench-pass"}
        if crm:
            settings.update({
                "vtigerUrl": crm.url + "/vtiger", "vtigerApiKey": "x-vtiger-api-key", "vtigerApiKeyValue": "vt-key",
                "vtigerBasicAuthUser": "vtuser", "vtigerBasicAuthPWD": "vt-pwd",
                "zohoUrl": crm.url + "/zoho", "zohoAccessToken": "zoho-access", "zohoAuthUrl": crm.url + "/accounts",
                "zohoClientId": "cid", "zohoClientSecret": "zoho-secret", "zohoCode": "code",
                "zohoRefreshToken": "refresh"})
        with open(os.path.join(root, "etc/asterisk/corvana.conf"), "w") as f:
            f.write("[general]\n" + "".join(f"{k} = {v}\n" for k, v in settings.items()))
        with open(os.path.join(root, "etc/asterisk/ntp.conf"), "w") as f:
            f.write("[ntp]\nTZNAME = UTC\n")
        with open(os.path.join(d, "push.json"), "w") as f:
            json.dump({"events": [], "allEventPushUrl": ""}, f)
        env = os.environ
        config = {
            "identityKey": "", "pbxnumber": "bench",
            "asteriskAMIHost": "127.0.0.1", "asteriskAMIPort": str(ami.ami_port),
            "asteriskAMIUser": AMI_USER, "asteriskAMISecret": AMI_SECRET,
            "mysqlDBHost": env["VELMORA_TEST_MYSQL_HOST"], "mysqlDBUser": env["VELMORA_TEST_MYSQL_USER"],
            "mysqlDBSecret": env.get("VELMORA_TEST_MYSQL_PASSWORD", ""), "mysqlDBName": self.db.name,
            "redisDBHost": env["VELMORA_TEST_REDIS_HOST"], "redisDBPort": env["VELMORA_TEST_REDIS_PORT"],
            "redisDBSecret": "",
            "logInfoPath": os.path.join(d, "log/info.log"), "logErrorPath": os.path.join(d, "log/error.log"),
            "webhost": "127.0.0.1", "webport": fc.harness.free_port(),
            "pushConfig": os.path.join(d, "push.json"), "i18nPath": os.path.join(d, "i18n"),
            "amiWithoutCrm": apitype not in ("CRM_vtiger", "CRM_zoho"),
        }
        path = os.path.join(d, "config.yaml")
        with open(path, "w") as f:
            json.dump(config, f)
        os.chmod(path, 0o600)
        self.out = open(os.path.join(d, "velmora.out"), "wb")
        self.proc = subprocess.Popen([BINARY, "--release", "web", "-config", path], stdout=self.out,
                                     stderr=subprocess.STDOUT, env=dict(env, VELMORA_ROOT=root))
        self.errors = os.path.join(d, "log/error.log")

    def error_lines(self):
        try:
            with open(self.errors, errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        self.db.close()
        self.tmp.cleanup()


def measure(apitype, events, repeat, rounds):
    crm = FakeCrm().start() if apitype in ("CRM_vtiger", "CRM_zoho") else None
    ami = FakeAmiProcess(user=AMI_USER, secret=AMI_SECRET)
    product = Product(apitype, ami, crm)
    try:
        ami.wait("ready", 1, timeout=60)
        pid = product.proc.pid
        wait_idle(pid, settle=0.5)  # the start-up sync is over
        idle_threads = threads(pid)

        # Paced: one copy of the block every 0.2 s for 3 s (a few thousand events a second).
        paced_peak = idle_threads
        for _ in range(15):
            ami.must({"cmd": "stream", "events": events, "repeat": 1})
            paced_peak = max(paced_peak, threads(pid))
            time.sleep(0.2)
        wait_idle(pid)

        results = []
        flood_peak = idle_threads
        for _ in range(rounds):
            before = cpu_seconds(pid)
            start = time.monotonic()
            done = threading.Event()

            def sample():
                nonlocal flood_peak
                while not done.is_set():
                    flood_peak = max(flood_peak, threads(pid))
                    time.sleep(0.02)

            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            ami.must({"cmd": "stream", "events": events, "repeat": repeat})
            after = wait_idle(pid)
            wall = time.monotonic() - start
            done.set()
            sampler.join()
            cpu = after - before
            n = len(events) * repeat
            results.append((n / cpu if cpu > 0 else float("inf"), cpu, wall, n))
        if product.proc.poll() is not None:
            raise RuntimeError("velmora ended during the run")
        drops = [l for l in product.error_lines() if "dropped" in l or "queue full" in l]
        return {"apitype": apitype, "results": results, "idle_threads": idle_threads, "paced_peak": paced_peak,
                "flood_peak": flood_peak, "rss": peak_rss_mib(pid), "drops": drops[-3:]}
    finally:
        product.stop()
        ami.close()
        if crm:
            crm.stop()


def main():
    global BINARY
    BINARY = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build/velmora"))
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    events = recorded_events()
    print(f"binary {BINARY}, recordings {os.path.abspath(TRANSCRIPTS)}")
    print(f"{len(events)} recorded events a copy, {repeat} copies a round ({len(events) * repeat} events), "
          f"{rounds} rounds")
    print("| configuration | events per CPU-s, best (median) | velmora CPU s per round | wall s | "
          "threads idle / paced / flooded | peak RSS MiB |")
    print("|---|---|---|---|---|---|")
    only = sys.argv[4].split(",") if len(sys.argv) > 4 else None
    for apitype, label in (("none", "no CRM (amiWithoutCrm)"), ("CRM_vtiger", "vtiger"), ("CRM_zoho", "Zoho")):
        if only and apitype not in only:
            continue
        r = measure(apitype, events, repeat, rounds)
        rates = [x[0] for x in r["results"]]
        best = max(r["results"], key=lambda x: x[0])
        print(f"| {label} | {max(rates):,.0f} ({statistics.median(rates):,.0f}) | {best[1]:.2f} | {best[2]:.2f} | "
              f"{r['idle_threads']} / {r['paced_peak']} / {r['flood_peak']} | {r['rss']:.1f} |", flush=True)
        for line in r["drops"]:
            print("    log:", line[:200])


if __name__ == "__main__":
    main()
