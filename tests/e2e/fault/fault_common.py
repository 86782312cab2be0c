"""Shared set-up of the fault-tolerance tests: a private database on the test MariaDB with the
development schema and a small hotel, a private PBX root with the recording stubs of the
PBX's scripts, the real velmora binary started on them, and small raw clients (HTTP over a
socket, WebSocket frames) for input no well-behaved library would send."""
import base64
import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import time

REPO = os.environ.get("VELMORA_REPO") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../../.."))
sys.path.insert(0, os.path.join(REPO, "tests/e2e/foundation"))
sys.path.insert(0, os.path.join(REPO, "tests/fakes/fake_ami"))
import harness  # noqa: E402

API_USER, API_PASS = "pms", "pms-fault-pass"
AMI_USER, AMI_SECRET = "velmora", "ami-fault-secret"
AUTH = "Basic " + base64.b64encode(f"{API_USER}:{API_PASS}".encode()).decode()
HOTEL = "H1"
ROOMS = [str(8001 + i) for i in range(20)]


def services_present():
    return all(os.environ.get(v) for v in ("VELMORA_TEST_MYSQL_HOST", "VELMORA_TEST_MYSQL_USER",
                                          "VELMORA_TEST_REDIS_PORT"))


def binary_from_argv():
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        harness.BINARY = sys.argv.pop(1)
    elif os.environ.get("VELMORA_BINARY"):
        harness.BINARY = os.environ["VELMORA_BINARY"]
    return harness.BINARY


def redis_get(key):
    """The value at `key` in the test Redis ("" when absent or unreachable)."""
    r = subprocess.run(["redis-cli", "-h", os.environ["VELMORA_TEST_REDIS_HOST"], "-p",
                        os.environ["VELMORA_TEST_REDIS_PORT"], "--raw", "GET", key],
                       capture_output=True, text=True)
    return r.stdout[:-1] if r.stdout.endswith("\n") else r.stdout


def wait_until(pred, timeout=20.0, what="condition"):
    if not harness.wait_for(pred, timeout):
        raise AssertionError("timed out waiting for " + what)


class Database:
    """A database of its own on the test server, dropped again by close()."""

    def __init__(self, tag):
        self.name = f"fault_{tag}_{os.getpid()}"
        self.sql(f"DROP DATABASE IF EXISTS `{self.name}`; CREATE DATABASE `{self.name}` CHARACTER SET utf8mb4",
                 database=None)
        with open(os.path.join(REPO, "deploy/dev-schema.sql")) as f:
            self.sql(f.read())

    def _argv(self, database):
        env = os.environ
        argv = ["mariadb", "--no-defaults", "-h", env["VELMORA_TEST_MYSQL_HOST"], "-u",
                env["VELMORA_TEST_MYSQL_USER"], "--batch", "--skip-column-names"]
        if database:
            argv.append(database)
        return argv

    def sql(self, text, database=""):
        env = dict(os.environ, MYSQL_PWD=os.environ.get("VELMORA_TEST_MYSQL_PASSWORD", ""))
        r = subprocess.run(self._argv(self.name if database == "" else database), input=text, text=True,
                           capture_output=True, env=env, timeout=120)
        if r.returncode != 0:
            raise AssertionError(f"SQL failed: {r.stderr}\n{text[:500]}")
        return [line.split("\t") for line in r.stdout.splitlines()]

    def seed_hotel(self):
        rooms = ",".join(f"('{HOTEL}','{r}','{r}','1','1')" for r in ROOMS)
        extens = ",".join(f"('{r}',1)" for r in ROOMS)
        self.sql("insert into t_dial_plan (id, name) values (1,'DialPlanHotel1'),(2,'DialPlanHotel2'),"
                 "(3,'DialPlanHotel3');"
                 f"insert into t_pms_hmobile_room (hotel_id, extension_id, extension_name, cos, smdr_status) "
                 f"values {rooms};"
                 f"insert into t_extension_digital (exten, dial_plan_id) values {extens};")

    def add_calls(self, first, count):
        """Calls of the hotel's rooms, each told apart by its duration (first..first+count-1)."""
        rows = ",".join(f"('{ROOMS[i % len(ROOMS)]}','5550{i:04d}','outgoing','2026-01-02 03:04:05','trunk1',"
                        f"'{i}')" for i in range(first, first + count))
        self.sql("insert into t_call_log (call_src, call_dest_num, call_type, start_time, trunk, duration) "
                 f"values {rows}")

    def close(self):
        try:
            self.sql(f"DROP DATABASE IF EXISTS `{self.name}`", database=None)
        except Exception as e:  # leaves a database behind, never fails the test
            print("could not drop", self.name, e)


class Server:
    """velmora on a private root and database. With ami_port set, the integration settings
    enable vtiger so that the AMI session runs against that port."""

    def __init__(self, db, ami_port=None, crm_url="http://127.0.0.1:9"):
        apitype = "CRM_vtiger" if ami_port else "none"
        self.root = harness.Root(tzname="UTC", corvana=(
            f"[general]\nenable = yes\napitype = {apitype}\nusername = {API_USER}\npassword = {API_PASS}\n"
            f"vtigerUrl = {crm_url}\n"))
        subprocess.run([os.path.join(REPO, "tests/fakes/pbx_scripts/install.sh"), self.root.path], check=True)
        self.root.write("push.json", '{"events": [], "allEventPushUrl": ""}')
        os.makedirs(self.root.file("i18n"), exist_ok=True)
        conf = self.root.config()
        with open(conf) as f:
            text = f.read()
        lines = [l for l in text.splitlines() if not l.startswith(("mysqlDBName:", "asteriskAMIPort:"))]
        lines += [f'mysqlDBName: "{db.name}"', f'asteriskAMIPort: "{ami_port or harness.free_port()}"',
                  f'asteriskAMIUser: "{AMI_USER}"', f'asteriskAMISecret: "{AMI_SECRET}"']
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.port = int(next(l.split(":")[1] for l in lines if l.startswith("webport:")))
        os.environ["VELMORA_STUB_LOG"] = self.root.file("argv.log")
        self.v = harness.Velmora(self.root, ["web", "-config", conf])
        self.proc = self.v.proc
        if not self.v.wait_stderr("Server Start Awaiting Signal", 60):
            raise AssertionError("velmora did not start:\n" + self.v.stderr())
        wait_until(self._listening, 30, "velmora's HTTP port")

    def _listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
            return True
        except OSError:
            return False

    def alive(self):
        return self.proc.poll() is None

    def counts(self):
        """Threads and open descriptors of the process now."""
        pid = self.proc.pid
        return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))

    def post(self, path, body, timeout=30, conn=None, headers=None):
        """POST to /pbx with the account; returns (status, parsed body or raw bytes)."""
        own = conn is None
        c = conn or http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            c.request("POST", "/pbx" + path, body=data,
                      headers=dict({"Authorization": AUTH, "Content-Type": "application/json"}, **(headers or {})))
            r = c.getresponse()
            raw = r.read()
            try:
                return r.status, json.loads(raw)
            except ValueError:
                return r.status, raw
        finally:
            if own:
                c.close()

    def healthy(self):
        """The process is up and a normal request still works end to end."""
        if not self.alive():
            return False
        status, body = self.post("/char-pmslink/dnd", {"action": "DND", "hotel_id": HOTEL,
                                                        "extension_id": ROOMS[0], "active": False})
        return status == 200 and isinstance(body, dict) and body.get("code") == 0

    def logs(self):
        text = self.v.stdout() + self.v.stderr()
        for p in ("log/info.log", "log/error.log"):
            try:
                text += self.root.read(p)
            except FileNotFoundError:
                pass
        return text

    def stop(self):
        self.v.stop()
        self.root.cleanup()


def raw_exchange(port, data, timeout=10.0, shut_write=False):
    """Sends raw bytes and reads until the server closes or `timeout`; returns (bytes, closed)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        try:
            s.sendall(data)
            if shut_write:
                s.shutdown(socket.SHUT_WR)
        except OSError:  # the server may refuse before it has read everything
            pass
        got = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return got, False
            except OSError:
                return got, True
            if not chunk:
                return got, True
            got += chunk
        return got, False
    finally:
        s.close()


def status_of(raw):
    """The status code of the first HTTP answer in `raw`, or None."""
    if not raw.startswith(b"HTTP/1."):
        return None
    return int(raw.split(b" ", 2)[1])


class WebSocket:
    """Just enough of a WebSocket client to send frames a browser never would."""

    def __init__(self, port, path, headers=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        extra = "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items())
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"{extra}\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("WebSocket upgrade refused: %r" % self.buf)
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        self.status = int(head.split(b" ", 2)[1])

    def send(self, payload, opcode=None):
        if isinstance(payload, str):
            payload, opcode = payload.encode("utf-8", "surrogatepass"), opcode or 1
        opcode = opcode or 2
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload)) if n < 65536 else \
            (int.from_bytes(payload, "big") ^ int.from_bytes((mask * (n // 4 + 1))[:n], "big")).to_bytes(n, "big")
        try:
            self.sock.sendall(head + mask + body)
        except OSError:
            pass

    def _need(self, n, deadline):
        while len(self.buf) < n:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk

    def recv(self, timeout=5.0):
        """The next frame as (opcode, payload); opcode 8 for a close frame."""
        deadline = time.monotonic() + timeout
        self._need(2, deadline)
        op, n = self.buf[0] & 0x0F, self.buf[1] & 0x7F
        off = 2
        if n == 126:
            self._need(4, deadline)
            n, off = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10, deadline)
            n, off = struct.unpack("!Q", self.buf[2:10])[0], 10
        self._need(off + n, deadline)
        payload, self.buf = self.buf[off:off + n], self.buf[off + n:]
        return op, payload

    def texts_until_closed(self, timeout=5.0):
        """Reads frames until the server closes; returns (texts, closed)."""
        texts = []
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                op, payload = self.recv(deadline - time.monotonic())
                if op == 8:
                    return texts, True
                if op == 1:
                    texts.append(payload.decode("utf-8", "replace"))
        except socket.timeout:
            return texts, False
        except (ConnectionError, OSError):
            return texts, True
        return texts, False

    def close(self):
        self.sock.close()
