#!/usr/bin/env python3
"""The real velmora against the fake Asterisk, the private MariaDB and Redis: the mirror is
built at the first login, rebuilt after the AMI link drops (callback logged each time), kept
current from events, and a refused login is retried until Asterisk accepts again."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.environ.get("VELMORA_REPO") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../../.."))
sys.path.insert(0, os.path.join(REPO, "tests/fakes/fake_ami"))
from fake_ami_client import FakeAmiProcess  # noqa: E402

SECRET = "ami-Secret-never-logged"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def redis_get(key):
    out = subprocess.run(["redis-cli", "-h", os.environ["VELMORA_TEST_REDIS_HOST"], "-p",
                          os.environ["VELMORA_TEST_REDIS_PORT"], "--raw", "GET", key],
                         capture_output=True, text=True, check=True).stdout
    return out[:-1] if out.endswith("\n") else out  # --raw adds one line feed


def redis_cmd(*args):
    subprocess.run(["redis-cli", "-h", os.environ["VELMORA_TEST_REDIS_HOST"], "-p",
                    os.environ["VELMORA_TEST_REDIS_PORT"], *args], capture_output=True, check=True)


def wait_for(what, pred, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def main():
    binary = os.environ.get("VELMORA_BINARY") or sys.argv[1]
    for var in ("VELMORA_TEST_REDIS_PORT", "VELMORA_TEST_MYSQL_USER"):
        if not os.environ.get(var):
            print("skipped: needs the private services of scripts/test")
            return 0
    tmp = tempfile.mkdtemp(prefix="velmora-e2e-ami-")
    root = os.path.join(tmp, "root")
    os.makedirs(os.path.join(root, "etc/asterisk"))
    with open(os.path.join(root, "etc/asterisk/corvana.conf"), "w") as f:
        f.write("[general]\nenable = yes\napitype = CRM_vtiger\nvtigerUrl = http://127.0.0.1:9\n")
    with open(os.path.join(root, "etc/asterisk/ntp.conf"), "w") as f:
        f.write("[ntp]\nTZNAME = UTC\n")
    with open(os.path.join(tmp, "push.json"), "w") as f:
        f.write('{"events": [], "allEventPushUrl": ""}')
    info, error = os.path.join(tmp, "info.log"), os.path.join(tmp, "error.log")

    redis_cmd("FLUSHALL")
    redis_cmd("SET", "extension-contact-uri-9999", "left by an earlier run")
    with FakeAmiProcess(user="velmora", secret=SECRET) as ami:
        ami.must({"cmd": "contacts", "list": [
            {"ObjectName": "1001;@a", "ViaAddr": "10.0.0.1", "Uri": "sip:1001@192.0.2.7:5060",
             "RoundtripUsec": "900"}]})
        ami.must({"cmd": "db", "key": "1001", "value": "yes"})
        ami.must({"cmd": "hints", "list": [{"Exten": "1001", "Context": "ext-local",
                                             "Hint": "PJSIP/1001,CustomPresence:1001",
                                             "Status": "0", "StatusText": "Idle"}]})
        conf = os.path.join(tmp, "config.yaml")
        with open(conf, "w") as f:
            f.write(f"""identityKey: ""
pbxnumber: e2e
asteriskAMIHost: 127.0.0.1
asteriskAMIPort: "{ami.ami_port}"
asteriskAMIUser: velmora
asteriskAMISecret: "{SECRET}"
mysqlDBHost: {os.environ["VELMORA_TEST_MYSQL_HOST"]}
mysqlDBUser: {os.environ["VELMORA_TEST_MYSQL_USER"]}
mysqlDBSecret: {os.environ["VELMORA_TEST_MYSQL_PASSWORD"]}
mysqlDBName: {os.environ["VELMORA_TEST_MYSQL_DB"]}
redisDBHost: {os.environ["VELMORA_TEST_REDIS_HOST"]}
redisDBPort: "{os.environ["VELMORA_TEST_REDIS_PORT"]}"
redisDBSecret: ""
logInfoPath: {info}
logErrorPath: {error}
webhost: 127.0.0.1
webport: {free_port()}
pushConfig: {os.path.join(tmp, "push.json")}
""")
        env = dict(os.environ, VELMORA_ROOT=root)
        out = open(os.path.join(tmp, "velmora.out"), "w")
        proc = subprocess.Popen([binary, "web", "-config", conf], env=env, stdout=out,
                                stderr=subprocess.STDOUT)
        try:
            # First login: the sync builds the mirror and clears what an earlier run left.
            ami.wait("logins", 1, timeout=30)
            wait_for("first sync", lambda: redis_get("extension-status-1001") != "")
            assert redis_get("extension-contact-addr_delay-1001") == "192.0.2.7[900]\n"
            assert redis_get("extension-dnd-1001") == "yes"
            assert redis_get("extension-contact-uri-9999") == ""

            # Events keep the mirror current.
            ami.event({"Event": "ContactStatus", "EndpointName": "1003", "ContactStatus": "Reachable",
                       "URI": "sip:1003@198.51.100.3:5060"})
            wait_for("contact event", lambda: redis_get("extension-contact-addr_delay-1003")
                     == "198.51.100.3[1000]\n")

            # While the link is down 1001 unregisters and 1002 registers: the second
            # login's sync must show exactly that.
            ami.must({"cmd": "contacts", "list": [
                {"ObjectName": "1002;@b", "ViaAddr": "10.0.0.2", "Uri": "sip:1002@192.0.2.8:5060",
                 "RoundtripUsec": "700"}]})
            ami.must({"cmd": "db", "key": "1001", "value": None})
            ami.must({"cmd": "hints", "list": []})
            ami.must({"cmd": "drop"})
            ami.wait("logins", 2, timeout=30)
            wait_for("second sync", lambda: redis_get("extension-contact-addr_delay-1002")
                     == "192.0.2.8[700]\n")
            assert redis_get("extension-contact-addr_delay-1001") == ""
            assert redis_get("extension-dnd-1001") == ""
            assert redis_get("extension-status-1001") == ""
            assert redis_get("extension-contact-addr_delay-1003") == ""

            # A refused login is retried, not given up.
            ami.must({"cmd": "login", "accept": False})
            ami.must({"cmd": "drop"})
            ami.wait("login_failures", 2, timeout=60)
            ami.must({"cmd": "login", "accept": True})
            ami.wait("logins", 3, timeout=60)
            wait_for("third callback", lambda: read(info).count("ami callback function") >= 3)

            logs = read(info) + read(error) + read(os.path.join(tmp, "velmora.out"))
            assert read(info).count("ami connect ok") >= 3, read(info)
            assert "Start AMI" in logs and "ami setting: " in logs
            assert "ami connect failure [Network Disconnect Error]" in read(error), read(error)
            assert "ami login refused" in read(error), read(error)
            assert SECRET not in logs, "the AMI secret reached a log"
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            out.close()
    print("ok")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as e:
        print("FAILED:", e)
        sys.exit(1)
