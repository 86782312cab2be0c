"""Starts tests/fakes/fake_ami/fake_ami.py as a child process and drives it over its control
port. For Python end-to-end drivers:

    sys.path.insert(0, os.path.join(repo, "tests/fakes/fake_ami"))
    from fake_ami_client import FakeAmiProcess
    with FakeAmiProcess() as ami:
        ... ami.ami_port ...
        ami.cmd({"cmd": "wait", "what": "logins", "count": 1, "timeout": 10})
        ami.event({"Event": "ContactStatus", ...})
"""
import json
import os
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


class FakeAmiProcess:
    def __init__(self, user="admin", secret="secret", extra_args=()):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "fake_ami.py"), "--user", user, "--secret", secret,
             *extra_args], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.kill()
            raise RuntimeError("fake AMI did not start")
        ports = json.loads(line)
        self.ami_port = ports["ami_port"]
        self.control_port = ports["control_port"]
        self.sock = socket.create_connection(("127.0.0.1", self.control_port), timeout=120)
        self.file = self.sock.makefile("rwb")

    def cmd(self, c):
        self.file.write((json.dumps(c) + "\n").encode())
        self.file.flush()
        reply = self.file.readline()
        if not reply:
            raise RuntimeError("fake AMI control channel closed")
        return json.loads(reply)

    def must(self, c):
        r = self.cmd(c)
        if not r.get("ok"):
            raise AssertionError(f"fake AMI command {c.get('cmd')} failed: {r}")
        return r

    def event(self, headers):
        return self.must({"cmd": "event", "headers": headers})

    def wait(self, what, count=1, timeout=10, **kw):
        return self.must(dict({"cmd": "wait", "what": what, "count": count, "timeout": timeout}, **kw))

    def close(self):
        try:
            self.cmd({"cmd": "quit"})
        except Exception:
            pass
        try:
            self.sock.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
