#!/usr/bin/env python3
"""Bad input on every edge of the real binary: the HTTP API, the AMI stream and the
Engine.IO/Socket.IO transports. Each case must end in a clear error or a dropped
connection; afterwards the process is alive and a normal request still works."""
import json
import os
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_common as fc  # noqa: E402
from fake_ami_client import FakeAmiProcess  # noqa: E402


class BadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = fc.Database("badinput")
        cls.db.seed_hotel()
        cls.ami = FakeAmiProcess(user=fc.AMI_USER, secret=fc.AMI_SECRET)
        cls.server = fc.Server(cls.db, ami_port=cls.ami.ami_port)
        cls.ami.wait("logins", 1, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.ami.close()
        cls.db.close()

    def assertHealthy(self, case):
        self.assertTrue(self.server.alive(), f"{case}: velmora died\n{self.server.logs()[-3000:]}")
        self.assertTrue(self.server.healthy(), f"{case}: a normal request failed afterwards")

    # --- HTTP ---------------------------------------------------------------------------

    def test_http_oversized_and_truncated_requests(self):
        auth = f"Authorization: {fc.AUTH}\r\n".encode()
        post = b"POST /pbx/char-pmslink/dnd HTTP/1.1\r\nHost: x\r\n" + auth
        cases = [
            # (name, bytes, answers allowed; None = closed without an answer)
            ("header of 64 KiB", b"GET /pbx/x HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 65536 + b"\r\n\r\n",
             {431, None}),
            ("a thousand header lines", b"GET /pbx/x HTTP/1.1\r\n" + (b"X-A: " + b"b" * 100 + b"\r\n") * 1000 + b"\r\n",
             {431, None}),
            ("forty thousand empty header lines", b"GET /pbx/x HTTP/1.1\r\n" + b"a:\r\n" * 40000 + b"\r\n",
             {431, None}),
            ("body over 1 MiB", post + b"Content-Length: 1048577\r\n\r\n" + b"x" * 1048577, {413}),
            ("chunked body over 1 MiB", post + b"Transfer-Encoding: chunked\r\n\r\n" +
             (b"10000\r\n" + b"z" * 0x10000 + b"\r\n") * 17, {413}),
            ("body shorter than announced", post + b"Content-Length: 100\r\n\r\n{\"action\":", {None, 400}),
            ("request line cut short", b"POST /pbx/char-pmsl", {None, 400}),
            ("headers cut short", post + b"Content-Le", {None, 400}),
            ("not HTTP at all", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(256)) + b"\r\n\r\n",
             {400, None}),
            ("NUL in the request line", b"GET /pbx/\x00x HTTP/1.1\r\nHost: x\r\n\r\n", {400, 404, None}),
        ]
        for name, data, allowed in cases:
            with self.subTest(name):
                raw, closed = fc.raw_exchange(self.server.port, data, timeout=20, shut_write=True)
                self.assertIn(fc.status_of(raw), allowed, f"{name}: {raw[:200]!r}")
                self.assertTrue(closed, f"{name}: connection left open")
                self.assertHealthy(name)

    def test_http_bodies_answer_the_error_envelope(self):
        deep = b"[" * 200000
        cases = [
            # (name, body, a word the message must contain)
            ("not JSON", b"action=DND&hotel_id=H1", "parse error"),
            ("empty", b"", "parse error"),
            ("not UTF-8", b'{"action":"DND","hotel_id":"\xff\xfe\xc3"}', "UTF-8"),
            ("NUL bytes", b'{"action":"DND\x00","hotel_id":"H1"}', "parse error"),
            ("array instead of object", b'["DND"]', "array"),
            ("number for a string", b'{"action":5,"hotel_id":"H1","extension_id":"8001"}',
             "cannot unmarshal number into field action of type string"),
            ("string for a bool", b'{"action":"DND","hotel_id":"H1","extension_id":"8001","active":"yes"}',
             "cannot unmarshal string into field active of type bool"),
            ("object for a string", b'{"action":{"a":1},"extension_id":"8001"}', "cannot unmarshal object"),
            ("nesting bomb", deep, "depth"),
            ("huge string", b'{"action":"' + b"A" * 900000 + b'"}', "Action error"),
        ]
        for name, body, word in cases:
            with self.subTest(name):
                status, answer = self.server.post("/char-pmslink/dnd", body)
                self.assertEqual(status, 200, name)
                self.assertIsInstance(answer, dict, f"{name}: answer is not JSON: {answer!r:.200}")
                self.assertEqual((answer["code"], answer["data"]), (400, None), name)
                self.assertIn(word, answer["message"], name)
                self.assertHealthy(name)
        # The refused bodies changed nothing: the room is as seeded.
        self.assertEqual(self.db.sql("select action, dnd from t_pms_hmobile_room where extension_id='8001'"),
                         [["DND", "0"]])

    # --- AMI ----------------------------------------------------------------------------

    def probe_events_flow(self, exten):
        """A well-formed event sent after the junk reaches Redis (possibly after a reconnect)."""
        addr = f"198.51.100.{int(exten) % 200}"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            self.ami.wait("ready", 1, timeout=30)
            self.ami.event({"Event": "ContactStatus", "EndpointName": exten, "ContactStatus": "Reachable",
                            "URI": f"sip:{exten}@{addr}:5060"})
            if fc.harness.wait_for(lambda: fc.redis_get(f"extension-contact-addr_delay-{exten}") != "", 2):
                return
        self.fail(f"events after the junk never reached Redis ({exten})")

    def test_ami_stream_junk(self):
        cases = [
            ("junk bytes", bytes(range(1, 256)) * 4 + b"\r\n\r\n"),
            ("lines without a colon", b"garbage line\r\nmore garbage\r\n\r\n"),
            ("NUL bytes in names and values", b"Event: Contact\x00Status\r\nEnd\x00point: 1\x002\r\n\r\n"),
            ("huge header line", b"Event: UserEvent\r\nX: " + b"h" * (4 << 20) + b"\r\n\r\n"),
            ("huge line without an end", b"Z" * (8 << 20)),
            ("truncated message", b"Event: ContactStatus\r\nEndpointName: 42"),
            ("LF-only framing and stray CRs", b"Event: UserEvent\n\rUserEvent: x\r\r\n\n"),
            ("invalid UTF-8", b"Event: UserEvent\r\nUserEvent: \xff\xfe\xc3\r\nChannel: \xed\xa0\x80\r\n\r\n"),
        ]
        for i, (name, data) in enumerate(cases):
            with self.subTest(name):
                # The fake writes the text back as UTF-8 with escaped surrogates: the exact bytes.
                self.ami.must({"cmd": "raw", "data": data.decode("utf-8", "surrogateescape")})
                self.probe_events_flow(str(7100 + i))
                self.assertHealthy(name)

    # --- Engine.IO / Socket.IO ----------------------------------------------------------

    def polling_session(self):
        status, body = self.get("/socket.io/?EIO=4&transport=polling")
        self.assertEqual(status, 200, body)
        sid = json.loads(body[1:])["sid"]
        return "/socket.io/?EIO=4&transport=polling&sid=" + urllib.parse.quote(sid)

    def get(self, path, body=None):
        method = "POST" if body is not None else "GET"
        head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        if body is not None:
            head += f"Content-Type: text/plain;charset=UTF-8\r\nContent-Length: {len(body)}\r\n"
        raw, _ = fc.raw_exchange(self.server.port, head.encode() + b"\r\n" + (body or b""), timeout=60)
        return fc.status_of(raw), raw.split(b"\r\n\r\n", 1)[-1].decode("utf-8", "replace")

    def assertJoins(self, case):
        """A new client still gets in after the bad one."""
        ws = fc.WebSocket(self.server.port, "/socket.io/?EIO=4&transport=websocket")
        try:
            self.assertEqual(ws.status, 101, case)
            self.assertEqual(ws.recv()[1][:1], b"0", case)
            ws.send('40{"username":"%s","password":"%s"}' % (fc.API_USER, fc.API_PASS))
            self.assertTrue(ws.recv()[1].startswith(b"40{"), case)
        finally:
            ws.close()

    def test_engine_io_polling_malformed(self):
        join = ('40{"username":"%s","password":"%s"}' % (fc.API_USER, fc.API_PASS)).encode()
        cases = [
            ("Engine.IO packet type", b"9"),
            ("bad JSON", join + b'\x1e42["message"'),
            ("event payload not an array", join + b'\x1e42{"a":1}'),
            ("Socket.IO packet type", join + b"\x1e49"),
            ("empty record", join + b"\x1e\x1e"),
            ("bad base64", b"b!!!!"),
            ("not UTF-8", join + b'\x1e42["m","\xff\xfe"]'),
        ]
        for name, body in cases:
            with self.subTest(name):
                url = self.polling_session()
                status, _ = self.get(url, body)
                self.assertIn(status, (200, 400), name)
                # Whatever the POST answered, the session is over (a poll may first hand over
                # what was queued before the bad packet).
                for _ in range(3):
                    status, text = self.get(url)
                    if status == 400 or text.endswith("1"):
                        break
                self.assertTrue(status == 400 or text.endswith("1"), f"{name}: {status} {text!r}")
                self.assertHealthy(name)
                self.assertJoins(name)
        with self.subTest("wrong sid"):
            for method_body in (None, b"40"):
                status, text = self.get("/socket.io/?EIO=4&transport=polling&sid=not-a-sid", method_body)
                self.assertEqual((status, json.loads(text)["code"]), (400, 1))
        with self.subTest("huge payload"):
            url = self.polling_session()
            status, _ = self.get(url, b"4" + b"x" * 1000001)
            self.assertEqual(status, 413)
            self.assertHealthy("huge polling payload")

    def test_engine_io_websocket_malformed(self):
        join = '40{"username":"%s","password":"%s"}' % (fc.API_USER, fc.API_PASS)
        cases = [
            ("Engine.IO packet type", ["9"]),
            ("bad JSON", [join, '42["message"']),
            ("event payload not an array", [join, '42{"a":1}']),
            ("Socket.IO packet type", [join, "49"]),
            ("ack id overflow", [join, '4299999999999999999999["x"]']),
            ("binary out of sequence", [join, b"\x01\x02"]),
            ("nesting bomb", [join, "42" + "[" * 100000]),
            ("huge frame", [join, "4" + "x" * 1000001]),
            ("invalid UTF-8 text frame", [join, b'42["m","\xff"]', ]),
        ]
        for name, frames in cases:
            with self.subTest(name):
                ws = fc.WebSocket(self.server.port, "/socket.io/?EIO=4&transport=websocket")
                try:
                    self.assertEqual(ws.status, 101)
                    ws.recv()  # the open packet
                    for f in frames:
                        if name == "invalid UTF-8 text frame" and isinstance(f, bytes):
                            ws.send(f, opcode=1)
                        else:
                            ws.send(f)
                    _, closed = ws.texts_until_closed(timeout=10)
                    self.assertTrue(closed, f"{name}: still open")
                finally:
                    ws.close()
                self.assertHealthy(name)
                self.assertJoins(name)


if __name__ == "__main__":
    fc.binary_from_argv()
    if not fc.services_present():
        print("skipped: needs the private services of scripts/test")
        sys.exit(0)
    unittest.main(verbosity=2)
