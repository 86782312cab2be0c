#!/usr/bin/env python3
"""A fake CRM HTTP server for tests (vtiger callbacks and look-up, Zoho PhoneBridge and OAuth).

It listens on 127.0.0.1, port 0 (the kernel picks a free one), records every request and
answers as it is told. Run it as a program (it prints "PORT <n>" as its first line and
serves until stdin closes or it is killed) or import FakeCrm from Python.

Control, on the same port, under /__fake/ (never recorded):
  GET  /__fake/requests                 every recorded request, as a JSON list
  GET  /__fake/wait?count=N&timeout=S   waits (at most S seconds) until N are recorded,
                                        then answers the list as above
  POST /__fake/config                   JSON {"status": 200, "reason": "OK", "body": "...",
                                        "delay": 0.0, "mode": "answer" | "never",
                                        "drop": false}; keys left out keep their value
  POST /__fake/reset                    forgets the recorded requests and the config

A recorded request is {"method", "target", "path", "query", "params" (decoded pairs),
"headers" (pairs as sent, names with their case), "body"}.
"never" reads the request and then holds the connection without a byte of answer until
the client gives up or the fake stops; "delay" answers after that many seconds; "drop"
closes the connection after each answer without saying so (no "Connection: close"), as a
server does with a kept-alive connection it no longer wants.
"""
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_CONFIG = {"status": 200, "reason": "OK", "body": "ok", "delay": 0.0, "mode": "answer", "drop": False}


class _State:
    def __init__(self):
        self.cond = threading.Condition()
        self.requests = []
        self.config = dict(DEFAULT_CONFIG)
        self.stopping = threading.Event()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeCrm"

    def log_message(self, *args):  # quiet: tests read the records, not a log
        pass

    def _reply(self, status, body, reason=None, ctype="application/json"):
        data = body.encode() if isinstance(body, str) else body
        if reason is None:
            self.send_response(status)
        else:
            self.send_response(status, reason)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def _control(self, method, url, body):
        st = self.server.state
        if method == "GET" and url.path == "/__fake/requests":
            with st.cond:
                return self._reply(200, json.dumps(st.requests))
        if method == "GET" and url.path == "/__fake/wait":
            q = dict(urllib.parse.parse_qsl(url.query))
            count, deadline = int(q.get("count", "1")), time.monotonic() + float(q.get("timeout", "10"))
            with st.cond:
                while len(st.requests) < count and time.monotonic() < deadline:
                    st.cond.wait(max(0.0, deadline - time.monotonic()))
                return self._reply(200, json.dumps(st.requests))
        if method == "POST" and url.path == "/__fake/config":
            with st.cond:
                st.config.update(json.loads(body or b"{}"))
            return self._reply(200, "{}")
        if method == "POST" and url.path == "/__fake/reset":
            with st.cond:
                st.requests.clear()
                st.config = dict(DEFAULT_CONFIG)
            return self._reply(200, "{}")
        return self._reply(404, "{}")

    def _handle(self, method):
        url = urllib.parse.urlsplit(self.path)
        body = self._body()
        if url.path.startswith("/__fake/"):
            return self._control(method, url, body)
        st = self.server.state
        record = {
            "method": method,
            "target": self.path,
            "path": url.path,
            "query": url.query,
            "params": urllib.parse.parse_qsl(url.query, keep_blank_values=True),
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        with st.cond:
            st.requests.append(record)
            config = dict(st.config)
            st.cond.notify_all()
        if config["mode"] == "never":
            # Hold the connection until the client hangs up or the fake stops.
            self.close_connection = True
            self.connection.settimeout(0.2)
            while not st.stopping.is_set():
                try:
                    if self.connection.recv(1) == b"":
                        return
                except TimeoutError:
                    continue
                except OSError:
                    return
            return
        if config["delay"]:
            st.stopping.wait(float(config["delay"]))
        try:
            self._reply(int(config["status"]), config["body"], config["reason"], "text/plain; charset=utf-8")
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up first (its time limit, or it was stopped)
        if config["drop"]:
            self.close_connection = True

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")


class FakeCrm:
    """In-process use: FakeCrm().start(); .url; .requests(); .wait(n); .configure(...); .stop()."""

    def __init__(self):
        self.state = _State()
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.state = self.state
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self.state.stopping.set()
        self.server.shutdown()
        self.server.server_close()

    def configure(self, **kw):
        with self.state.cond:
            self.state.config.update(kw)

    def reset(self):
        with self.state.cond:
            self.state.requests.clear()
            self.state.config = dict(DEFAULT_CONFIG)

    def requests(self):
        with self.state.cond:
            return list(self.state.requests)

    def wait(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.state.cond:
            while len(self.state.requests) < count and time.monotonic() < deadline:
                self.state.cond.wait(max(0.0, deadline - time.monotonic()))
            return list(self.state.requests)


def main():
    crm = FakeCrm().start()
    print("PORT %d" % crm.port, flush=True)
    try:
        sys.stdin.read()  # serve until the parent closes our stdin (or kills us)
    except KeyboardInterrupt:
        pass
    crm.stop()


if __name__ == "__main__":
    main()
