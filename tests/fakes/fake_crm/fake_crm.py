#!/usr/bin/env python3
"""A fake CRM HTTP server for tests (vtiger callbacks and look-up, Zoho PhoneBridge and OAuth).

It listens on 127.0.0.1, port 0 (the kernel picks a free one), records every request and
answers as it is told. Run it as a program (it prints "PORT <n>" as its first line and
serves until stdin closes or it is killed) or import FakeCrm from Python.

With "--tls CERT KEY" it also listens on a second port for https (first line
"PORT <plain> TLSPORT <tls>"), with the same recorded requests and config. That port also
answers plain HTTP (a connection whose first byte does not start a TLS handshake), so that
http and https can be reached on the very same host and port. Control stays on the plain port.

Control, on the same port, under /__fake/ (never recorded):
  GET  /__fake/requests                 every recorded request, as a JSON list
  GET  /__fake/wait?count=N&timeout=S   waits (at most S seconds) until N are recorded,
                                        then answers the list as above
  GET  /__fake/tls_names                the server name (SNI) of every TLS handshake begun, in
                                        order, as a JSON list; null where the client sent none
  POST /__fake/config                   JSON {"status": 200, "reason": "OK", "body": "...",
                                        "delay": 0.0, "mode": "answer" | "never",
                                        "drop": false, "redirects": {}, "raw": null,
                                        "raw_repeat": null}; keys left out keep their value
  POST /__fake/reset                    forgets the recorded requests, server names and the config

A recorded request is {"method", "target", "path", "query", "params" (decoded pairs),
"headers" (pairs as sent, names with their case), "body", "peer_port" (the client's port:
requests from one port came over one connection), "tls" (true when it came over TLS)}.
"never" reads the request and then holds the connection without a byte of answer until
the client gives up or the fake stops; "delay" answers after that many seconds; "drop"
closes the connection after each answer without saying so (no "Connection: close"), as a
server does with a kept-alive connection it no longer wants.

"redirects" maps a path to [status, location]: a request for that path is recorded and
answered with that status, a Location header and a short body instead of the normal answer.
"raw" (a string, sent latin-1 encoded) replaces the whole answer of every request that is not
redirected: exactly these bytes go to the socket, followed by "raw_repeat" [chunk, count]
(chunk written count times) when set, for answers too big to pass as JSON. The connection is
then closed when "drop" is set or when the raw answer names neither a Content-Length nor a
Transfer-Encoding (a body framed by the close, or an answer that is not HTTP at all).
"""
import copy
import json
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_CONFIG = {
    "status": 200, "reason": "OK", "body": "ok", "delay": 0.0, "mode": "answer", "drop": False,
    "redirects": {}, "raw": None, "raw_repeat": None,
}


class _State:
    def __init__(self):
        self.cond = threading.Condition()
        self.requests = []
        self.tls_names = []
        self.config = copy.deepcopy(DEFAULT_CONFIG)
        self.stopping = threading.Event()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeCrm"

    def log_message(self, *args):  # quiet: tests read the records, not a log
        pass

    def _reply(self, status, body, reason=None, ctype="application/json", headers=()):
        data = body.encode() if isinstance(body, str) else body
        if reason is None:
            self.send_response(status)
        else:
            self.send_response(status, reason)
        for name, value in headers:
            self.send_header(name, value)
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
        if method == "GET" and url.path == "/__fake/tls_names":
            with st.cond:
                return self._reply(200, json.dumps(st.tls_names))
        if method == "POST" and url.path == "/__fake/config":
            with st.cond:
                st.config.update(json.loads(body or b"{}"))
            return self._reply(200, "{}")
        if method == "POST" and url.path == "/__fake/reset":
            with st.cond:
                st.requests.clear()
                st.tls_names.clear()
                st.config = copy.deepcopy(DEFAULT_CONFIG)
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
            "peer_port": self.client_address[1],
            "tls": isinstance(self.connection, ssl.SSLSocket),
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
        redirect = (config["redirects"] or {}).get(url.path)
        try:
            if redirect:
                status, location = redirect
                self._reply(int(status), "see %s\n" % location, None, "text/plain; charset=utf-8",
                            [("Location", location)])
            elif config["raw"] is not None:
                if not self._raw(config):
                    self.close_connection = True
            else:
                self._reply(int(config["status"]), config["body"], config["reason"], "text/plain; charset=utf-8")
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # the client gave up first (its time limit, a limit, or it was stopped)
        if config["drop"]:
            self.close_connection = True

    def _raw(self, config):
        """Writes the configured raw answer; true when it frames itself (the connection may stay)."""
        data = config["raw"].encode("latin-1")
        self.wfile.write(data)
        if config["raw_repeat"]:
            chunk, count = config["raw_repeat"]
            chunk = chunk.encode("latin-1")
            for _ in range(int(count)):
                self.wfile.write(chunk)
        lowered = data.lower()
        return b"\ncontent-length:" in lowered or b"\ntransfer-encoding:" in lowered

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def do_DELETE(self):
        self._handle("DELETE")


class _TlsServer(ThreadingHTTPServer):
    """Speaks TLS to a client that starts a handshake and plain HTTP to any other."""

    daemon_threads = True

    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.tls_context = context

    def finish_request(self, request, client_address):
        # In the connection's own thread: a client that never finishes its handshake holds
        # only that thread, never the accept loop.
        request.settimeout(10)
        try:
            first = request.recv(1, socket.MSG_PEEK)
            if first == b"\x16":  # a TLS record of type handshake
                request = self.tls_context.wrap_socket(request, server_side=True)
        except OSError:  # ssl.SSLError too: an untrusted or misnamed certificate, a reset
            return
        request.settimeout(None)
        try:
            super().finish_request(request, client_address)
        finally:
            if isinstance(request, ssl.SSLSocket):
                request.close()

    def handle_error(self, request, client_address):
        pass  # a client hanging up mid-answer is what several tests do on purpose


class FakeCrm:
    """In-process use: FakeCrm().start(); .url; .requests(); .wait(n); .configure(...); .stop().

    FakeCrm(tls=(cert, key)) also serves https on .tls_port (.tls_url)."""

    def __init__(self, tls=None):
        self.state = _State()
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.state = self.state
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._servers = [self.server]
        self.tls_server = None
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(tls[0], tls[1])
            context.sni_callback = self._saw_server_name
            self.tls_server = _TlsServer(("127.0.0.1", 0), _Handler, context)
            self.tls_server.state = self.state
            self.tls_port = self.tls_server.server_address[1]
            self.tls_url = "https://127.0.0.1:%d" % self.tls_port
            self._servers.append(self.tls_server)
        self._threads = [
            threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
            for s in self._servers
        ]

    def _saw_server_name(self, sock, name, context):
        with self.state.cond:
            self.state.tls_names.append(name)

    def start(self):
        for t in self._threads:
            t.start()
        return self

    def stop(self):
        self.state.stopping.set()
        for s in self._servers:
            s.shutdown()
            s.server_close()

    def configure(self, **kw):
        with self.state.cond:
            self.state.config.update(kw)

    def reset(self):
        with self.state.cond:
            self.state.requests.clear()
            self.state.tls_names.clear()
            self.state.config = copy.deepcopy(DEFAULT_CONFIG)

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
    args = sys.argv[1:]
    tls = None
    if args[:1] == ["--tls"] and len(args) == 3:
        tls = (args[1], args[2])
    elif args:
        sys.exit("usage: fake_crm.py [--tls CERT KEY]")
    crm = FakeCrm(tls).start()
    if tls:
        print("PORT %d TLSPORT %d" % (crm.port, crm.tls_port), flush=True)
    else:
        print("PORT %d" % crm.port, flush=True)
    try:
        sys.stdin.read()  # serve until the parent closes our stdin (or kills us)
    except KeyboardInterrupt:
        pass
    crm.stop()


if __name__ == "__main__":
    main()
