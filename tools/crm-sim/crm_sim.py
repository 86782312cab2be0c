#!/usr/bin/env python3
"""A stand-in CRM for the demo: answers every vtiger callback, Zoho PhoneBridge notification
and OAuth token request with 200 OK and prints one line per request, so that the demo shows
what velmora tells the CRM.

    crm_sim.py --port 8089
"""
import argparse
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        url = urlsplit(self.path)
        line = f"[crm {time.strftime('%H:%M:%S')}] {self.command} {url.path}"
        if url.query:
            line += f"?{url.query}"
        if body:
            line += f"  body={body[:200]}"
        print(line, flush=True)
        if "token" in url.path:
            payload = {"access_token": "demo-access-token", "expires_in": 3600, "token_type": "Bearer"}
        elif "lookup" in url.path or "Lookup" in url.query:
            payload = {"success": True, "result": [{"name": "Demo Contact", "number": "00493012345678"}]}
        else:
            payload = {"success": True}
        data = json.dumps(payload).encode()
        self.send_response(200, "OK")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = _answer
    do_POST = _answer

    def log_message(self, *args):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8089)
    a = ap.parse_args()
    srv = ThreadingHTTPServer((a.host, a.port), Handler)
    print(f"crm-sim listening on {a.host}:{srv.server_address[1]}", flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
