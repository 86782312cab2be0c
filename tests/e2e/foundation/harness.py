"""Shared helpers of the foundation end-to-end tests: a private PBX root, a server
configuration pointing at the private MariaDB and Redis, and the real velmora binary run
with bounded waits."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time



class TcpForwarder:
    """Forwards every connection accepted on `listener` to `target`; stop() closes the
    listener and every forwarded connection, as a peer that went away."""

    def __init__(self, listener, target):
        self.listener, self.target = listener, target
        self.port = listener.getsockname()[1]
        self.conns = []
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(self.target, timeout=5)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.conns += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stop(self):
        # shutdown() wakes the accepting thread; close() alone would leave it listening.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()


BINARY = os.environ.get("VELMORA_BINARY") or (sys.argv[1] if len(sys.argv) > 1 else "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=30.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class Root:
    """A temporary VELMORA_ROOT with the PBX files the server reads at start."""

    def __init__(self, tzname="Asia/Shanghai", corvana="[general]\nenable=yes\napitype=crm_vtiger\n"):
        self.path = tempfile.mkdtemp(prefix="velmora-e2e-foundation-")
        os.makedirs(self.file("etc/asterisk"))
        if tzname is not None:
            self.write("etc/asterisk/ntp.conf", f"[ntp]\nTZNAME={tzname}\n")
        if corvana is not None:
            self.write("etc/asterisk/corvana.conf", corvana)

    def file(self, rel):
        return os.path.join(self.path, rel)

    def write(self, rel, text, mode=None):
        p = self.file(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)
        if mode is not None:
            os.chmod(p, mode)
        return p

    def read(self, rel):
        with open(self.file(rel)) as f:
            return f.read()

    def config(self, identity_key=""):
        env = os.environ
        lines = {
            "identityKey": identity_key,
            "mysqlDBHost": env.get("VELMORA_TEST_MYSQL_HOST", "127.0.0.1"),
            "mysqlDBUser": env.get("VELMORA_TEST_MYSQL_USER", "velmora"),
            "mysqlDBSecret": env.get("VELMORA_TEST_MYSQL_PASSWORD", ""),
            "mysqlDBName": env.get("VELMORA_TEST_MYSQL_DB", "pbx"),
            "redisDBHost": env.get("VELMORA_TEST_REDIS_HOST", "127.0.0.1"),
            "redisDBPort": env.get("VELMORA_TEST_REDIS_PORT", "6379"),
            "asteriskAMIHost": "127.0.0.1",
            "asteriskAMIPort": str(free_port()),
            "logInfoPath": self.file("log/info.log"),
            "logErrorPath": self.file("log/error.log"),
            "webhost": "127.0.0.1",
            "webport": str(free_port()),
            "pushConfig": self.file("push.json"),
            "i18nPath": self.file("i18n"),
            "loglevel": "2",
        }
        text = "# server configuration of the foundation tests\n" + "".join(
            f"{k}: \"{v}\"\n" if k not in ("webport", "loglevel") else f"{k}: {v}\n" for k, v in lines.items())
        return self.write("config.yaml", text, mode=0o640)

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Velmora:
    """The real binary, its output collected in files so that nothing blocks on a pipe."""

    def __init__(self, root, args, path_prefix=None, path=None, preexec_fn=None, cwd=None):
        self.out_path = root.file("stdout.txt")
        self.err_path = root.file("stderr.txt")
        env = dict(os.environ, VELMORA_ROOT=root.path)
        if path is not None:
            env["PATH"] = path
        elif path_prefix:
            env["PATH"] = path_prefix + os.pathsep + env.get("PATH", "")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([BINARY] + args, stdout=out, stderr=err, env=env,
                                         stdin=subprocess.DEVNULL, preexec_fn=preexec_fn, cwd=cwd)

    def stdout(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_stderr(self, text, timeout=30.0):
        return wait_for(lambda: text in self.stderr() or self.proc.poll() is not None and text in self.stderr(),
                        timeout)

    def wait(self, timeout=30.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()


def run(root, args, timeout=30.0, **kw):
    v = Velmora(root, args, **kw)
    rc = v.wait(timeout)
    return rc, v.stdout(), v.stderr()
