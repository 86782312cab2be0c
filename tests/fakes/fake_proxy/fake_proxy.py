#!/usr/bin/env python3
"""A fake HTTP proxy for tests of outgoing requests.

Usage: fake_proxy.py LOG. It listens on 127.0.0.1, port 0, prints "PORT <n>" as its first
line and serves until stdin closes. Every request head it receives is appended to LOG as one
JSON line {"method", "target", "proxy_authorization"} before it is served.

Every host is taken to be this machine: a request for http://any.name:P/x is sent on to
127.0.0.1:P, and CONNECT any.name:P opens a tunnel to 127.0.0.1:P. A request is forwarded
with "Connection: close" and without its Proxy-Authorization, and the proxy closes the
client's connection after relaying the answer. CONNECT to a host whose name starts with
"refused." is answered "403 Forbidden".
"""
import json
import socket
import socketserver
import sys
import threading
import urllib.parse

LOG_LOCK = threading.Lock()


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def pipe(src, dst):
    try:
        while True:
            chunk = src.recv(65536)
            if not chunk:
                break
            dst.sendall(chunk)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        head, rest = read_head(client)
        if head is None:
            return
        lines = head.split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = [line.split(":", 1) for line in lines[1:] if ":" in line]
        auth = next((v.strip() for k, v in headers if k.lower() == "proxy-authorization"), None)
        with LOG_LOCK, open(self.server.log, "a") as f:
            f.write(json.dumps({"method": method, "target": target, "proxy_authorization": auth}) + "\n")
        if method == "CONNECT":
            host, port = target.rsplit(":", 1)
            if host.startswith("refused."):
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            upstream = socket.create_connection(("127.0.0.1", int(port)))
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            t = threading.Thread(target=pipe, args=(upstream, client), daemon=True)
            t.start()
            pipe(client, upstream)
            t.join(10)
            upstream.close()
            return
        url = urllib.parse.urlsplit(target)
        path = url.path or "/"
        if url.query:
            path += "?" + url.query
        length = int(next((v.strip() for k, v in headers if k.lower() == "content-length"), "0"))
        while len(rest) < length:
            chunk = client.recv(65536)
            if not chunk:
                break
            rest += chunk
        kept = [(k, v) for k, v in headers if k.lower() not in ("proxy-authorization", "connection")]
        out = "%s %s HTTP/1.1\r\n" % (method, path)
        out += "".join("%s:%s\r\n" % (k, v) for k, v in kept) + "Connection: close\r\n\r\n"
        upstream = socket.create_connection(("127.0.0.1", url.port or 80))
        upstream.sendall(out.encode("latin-1") + rest)
        pipe(upstream, client)
        upstream.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    server.log = sys.argv[1]
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    server.shutdown()


if __name__ == "__main__":
    main()
