#!/usr/bin/env python3
"""A scriptable stand-in for Asterisk's manager interface (AMI), for tests and benchmarks.

Two TCP listeners on 127.0.0.1, both on ports chosen by the kernel:
  - the AMI port, spoken to by the client under test;
  - the control port, taking one JSON object per line and answering one JSON line each.
On start one JSON line {"ami_port": N, "control_port": M} is printed to stdout (and written
to --port-file when given). See README.md next to this file for the command list.

Python 3 standard library only. Every wait is bounded by a time-out given by the caller.
"""
import argparse
import json
import socket
import sys
import threading
import time


def encode_message(headers):
    """headers: dict or list of [name, value] pairs (repeats allowed). Returns bytes."""
    items = headers.items() if isinstance(headers, dict) else headers
    out = []
    for name, value in items:
        out.append(f"{name}: {value}\r\n")
    out.append("\r\n")
    return "".join(out).encode("utf-8", "surrogateescape")


def with_action_id(headers, action_id):
    items = list(headers.items()) if isinstance(headers, dict) else [tuple(p) for p in headers]
    if action_id is not None and not any(k.lower() == "actionid" for k, _ in items):
        # Asterisk puts ActionID right after Response/Event.
        items.insert(1 if items else 0, ("ActionID", action_id))
    return items


class Conn:
    def __init__(self, server, sock, number):
        self.server = server
        self.sock = sock
        self.number = number
        self.wlock = threading.Lock()
        self.logged_in = False
        self.closed = False

    def send(self, data):
        with self.wlock:
            if self.closed:
                return False
            try:
                self.sock.sendall(data)
                return True
            except OSError:
                self.close()
                return False

    def close(self):
        if self.closed:
            return
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass

    def run(self):
        srv = self.server
        if srv.greeting is not None:
            if not self.send((srv.greeting + "\r\n").encode()):
                return self.finish()
        buf = b""
        while not self.closed:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            buf += chunk
            while True:
                buf = buf.replace(b"\r\n", b"\n")
                end = buf.find(b"\n\n")
                if end < 0:
                    break
                block, buf = buf[:end], buf[end + 2:]
                action = {}
                for line in block.decode("utf-8", "replace").split("\n"):
                    if ":" in line:
                        k, v = line.split(":", 1)
                        action[k.strip()] = v.strip()
                if action:
                    srv.on_action(self, action)
        self.finish()

    def finish(self):
        self.close()
        self.server.forget(self)


class FakeAmi:
    def __init__(self, user="admin", secret="secret", greeting="Asterisk Call Manager/9.0.0"):
        self.user = user
        self.secret = secret
        self.greeting = greeting
        self.lock = threading.Condition()
        self.conns = []
        self.conn_seq = 0
        self.accept_login = True
        self.accept_mode = "normal"  # normal | close (accept then close at once) | hang (accept, say nothing)
        self.actions = []  # every action received, in order
        self.stats = {"connections": 0, "logins": 0, "login_failures": 0, "events_sent": 0}
        self.scripts = {}  # action name -> list of scripts (match, response, events, ...)
        self.db = {}  # (family, key) -> value, answers DBGet
        self.endpoints = {}  # endpoint name -> its dialplan context, answers PJSIPShowEndpoint
        self.lists = {
            "PJSIPShowContacts": ("ContactList", "ContactListComplete", []),
            "ExtensionStateList": ("ExtensionStatus", "ExtensionStateListComplete", []),
        }
        self.ami_sock = self._listen(0)
        self.ami_port = self.ami_sock.getsockname()[1]
        self.ctl_sock = self._listen(0)
        self.control_port = self.ctl_sock.getsockname()[1]
        self.stopping = False
        threading.Thread(target=self._accept_ami, daemon=True).start()
        threading.Thread(target=self._accept_ctl, daemon=True).start()

    @staticmethod
    def _listen(port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(64)
        return s

    # ---- AMI side -------------------------------------------------------------------
    def _accept_ami(self):
        while not self.stopping:
            sock = self.ami_sock
            if sock is None:
                time.sleep(0.01)
                continue
            try:
                s, _ = sock.accept()
            except OSError:
                continue
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.conn_seq += 1
                self.stats["connections"] += 1
                mode = self.accept_mode
                c = Conn(self, s, self.conn_seq)
                if mode != "close":
                    self.conns.append(c)
                self.lock.notify_all()
            if mode == "close":
                c.close()
            elif mode == "hang":
                threading.Thread(target=self._hang, args=(c,), daemon=True).start()
            else:
                threading.Thread(target=c.run, daemon=True).start()

    def _hang(self, c):
        # Keeps the connection open and silent until the peer or a "drop" closes it.
        try:
            while not c.closed and c.sock.recv(65536):
                pass
        except OSError:
            pass
        c.finish()

    def forget(self, conn):
        with self.lock:
            if conn in self.conns:
                self.conns.remove(conn)
            self.lock.notify_all()

    def on_action(self, conn, action):
        name = action.get("Action", "")
        aid = action.get("ActionID")
        with self.lock:
            self.actions.append(dict(action))
            self.lock.notify_all()
        if name.lower() == "login":
            return self._login(conn, action, aid)
        script = self._find_script(name, action)
        if script is not None:
            return self._run_script(conn, script, aid)
        lname = name.lower()
        if lname == "ping":
            resp = [("Response", "Success"), ("ActionID", aid), ("Ping", "Pong"),
                    ("Timestamp", f"{time.time():.6f}")]
            conn.send(encode_message([p for p in resp if p[1] is not None]))
        elif lname == "logoff":
            conn.send(encode_message(with_action_id({"Response": "Goodbye",
                                                     "Message": "Thanks for all the fish."}, aid)))
            conn.close()
        elif lname == "dbget":
            key = (action.get("Family", ""), action.get("Key", ""))
            with self.lock:
                val = self.db.get(key)
            if val is None:
                conn.send(encode_message(with_action_id(
                    {"Response": "Error", "Message": "Database entry not found"}, aid)))
            else:
                data = encode_message(with_action_id(
                    {"Response": "Success", "EventList": "start", "Message": "Result will follow"}, aid))
                data += encode_message(with_action_id(
                    {"Event": "DBGetResponse", "Family": key[0], "Key": key[1], "Val": val}, aid))
                data += encode_message(with_action_id(
                    {"Event": "DBGetComplete", "EventList": "Complete", "ListItems": "1"}, aid))
                conn.send(data)
        elif lname == "pjsipshowendpoint":
            conn.send(self._show_endpoint(action.get("Endpoint", ""), aid))
        elif name in self.lists:
            item_event, complete, items = self.lists[name]
            data = encode_message(with_action_id(
                {"Response": "Success", "EventList": "start",
                 "Message": "A listing of items will follow"}, aid))
            for it in items:
                hdrs = list(it.items()) if isinstance(it, dict) else [tuple(x) for x in it]
                if not any(k == "Event" for k, _ in hdrs):
                    hdrs.insert(0, ("Event", item_event))
                hdrs = with_action_id(hdrs, aid)
                data += encode_message(hdrs)
            data += encode_message(with_action_id(
                {"Event": complete, "EventList": "Complete", "ListItems": str(len(items))}, aid))
            conn.send(data)
        else:
            conn.send(encode_message(with_action_id(
                {"Response": "Error", "Message": "Invalid/unknown command: " + name}, aid)))

    def _show_endpoint(self, name, aid):
        # As Asterisk 22 answers: a list of detail events of the endpoint and its objects,
        # ended by EndpointDetailComplete; an unknown endpoint is an error answer.
        with self.lock:
            context = self.endpoints.get(name)
        if context is None:
            return encode_message(with_action_id(
                {"Response": "Error", "Message": f"Unable to retrieve endpoint {name}"}, aid))
        details = [
            [("Event", "EndpointDetail"), ("ObjectType", "endpoint"), ("ObjectName", name),
             ("Context", context), ("Disallow", ""), ("Allow", "(ulaw|alaw)"), ("DtmfMode", "rfc4733"),
             ("Aors", name), ("Auth", name), ("CallerId", f"<{name}>"), ("Transport", "transport-udp"),
             ("MailBoxes", f"{name}@default"), ("DeviceState", "Not in use"), ("ActiveChannels", "")],
            [("Event", "AorDetail"), ("ObjectType", "aor"), ("ObjectName", name), ("MaxContacts", "1"),
             ("Contacts", ""), ("TotalContacts", "0"), ("ContactsRegistered", "0"), ("EndpointName", name)],
            [("Event", "AuthDetail"), ("ObjectType", "auth"), ("ObjectName", name), ("Username", name),
             ("Password", ""), ("AuthType", "userpass"), ("EndpointName", name)],
        ]
        data = encode_message(with_action_id(
            {"Response": "Success", "EventList": "start",
             "Message": "Following are Events for each object associated with the Endpoint"}, aid))
        for d in details:
            data += encode_message(with_action_id(d, aid))
        data += encode_message(with_action_id(
            {"Event": "EndpointDetailComplete", "EventList": "Complete", "ListItems": str(len(details))}, aid))
        return data

    def _login(self, conn, action, aid):
        with self.lock:
            ok = (self.accept_login and action.get("Username") == self.user
                  and action.get("Secret") == self.secret)
        if ok:
            data = encode_message(with_action_id(
                {"Response": "Success", "Message": "Authentication accepted"}, aid))
            # Asterisk sends these right behind the reply, often in the same segment.
            data += encode_message({"Event": "FullyBooted", "Privilege": "system,all",
                                    "Uptime": "1", "LastReload": "1", "Status": "Fully Booted"})
            conn.logged_in = True
            with self.lock:
                self.stats["logins"] += 1
                self.lock.notify_all()
            conn.send(data)
        else:
            conn.send(encode_message(with_action_id(
                {"Response": "Error", "Message": "Authentication failed"}, aid)))
            with self.lock:
                self.stats["login_failures"] += 1
                self.lock.notify_all()
            conn.close()

    def _find_script(self, name, action):
        with self.lock:
            for script in self.scripts.get(name.lower(), []):
                match = script.get("match") or {}
                if all(action.get(k) == v for k, v in match.items()):
                    return script
        return None

    def _run_script(self, conn, script, aid):
        def go():
            delay = float(script.get("delay", 0))
            if delay > 0:
                time.sleep(delay)
            if script.get("drop"):
                conn.close()
                return
            if script.get("silent"):
                return
            data = b""
            if script.get("response") is not None:
                data += encode_message(with_action_id(script["response"], aid))
            for ev in script.get("events", []):
                data += encode_message(with_action_id(ev, aid))
            conn.send(data)
        if float(script.get("delay", 0)) > 0:
            threading.Thread(target=go, daemon=True).start()
        else:
            go()

    def ready_conns(self):
        with self.lock:
            return [c for c in self.conns if c.logged_in and not c.closed]

    def push(self, data, nevents):
        sent = 0
        for c in self.ready_conns():
            if c.send(data):
                sent += 1
        with self.lock:
            self.stats["events_sent"] += nevents * sent
            self.lock.notify_all()
        return sent

    # ---- control side ---------------------------------------------------------------
    def _accept_ctl(self):
        while not self.stopping:
            try:
                s, _ = self.ctl_sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._serve_ctl, args=(s,), daemon=True).start()

    def _serve_ctl(self, s):
        f = s.makefile("rwb")
        try:
            for line in f:
                line = line.strip()
                if not line:
                    continue
                try:
                    reply = self.command(json.loads(line))
                except Exception as e:  # a bad command answers an error, never kills the fake
                    reply = {"ok": False, "error": f"{type(e).__name__}: {e}"}
                f.write((json.dumps(reply) + "\n").encode())
                f.flush()
                if reply.get("quit"):
                    break
        except OSError:
            pass
        finally:
            try:
                s.close()
            except OSError:
                pass

    def _wait(self, pred, timeout):
        deadline = time.monotonic() + float(timeout)
        with self.lock:
            while not pred():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True

    def command(self, c):
        cmd = c.get("cmd")
        if cmd == "event":
            n = self.push(encode_message(c["headers"]), 1)
            return {"ok": True, "clients": n}
        if cmd == "events":
            data = b"".join(encode_message(h) for h in c["events"])
            n = self.push(data, len(c["events"]))
            return {"ok": True, "clients": n}
        if cmd == "raw":
            n = self.push(c["data"].encode("utf-8", "surrogateescape"), 0)
            return {"ok": True, "clients": n}
        if cmd == "stream":
            # Sends the block `repeat` times, as fast as the client reads.
            block = b"".join(encode_message(h) for h in c["events"])
            repeat = int(c.get("repeat", 1))
            conns = self.ready_conns()
            start = time.monotonic()
            chunk = block * max(1, 65536 // max(1, len(block)))
            per_chunk = len(chunk) // len(block)
            for conn in conns:
                left = repeat
                while left >= per_chunk and conn.send(chunk):
                    left -= per_chunk
                if left > 0:
                    conn.send(block * left)
            with self.lock:
                self.stats["events_sent"] += repeat * len(c["events"]) * len(conns)
            return {"ok": True, "clients": len(conns), "seconds": time.monotonic() - start,
                    "bytes": len(block) * repeat}
        if cmd == "login":
            with self.lock:
                self.accept_login = bool(c.get("accept", True))
            return {"ok": True}
        if cmd == "greeting":
            self.greeting = c.get("text")
            return {"ok": True}
        if cmd == "accept_mode":
            with self.lock:
                self.accept_mode = c["mode"]
            return {"ok": True}
        if cmd == "listen":
            on = bool(c.get("on", True))
            if not on and self.ami_sock is not None:
                old, self.ami_sock = self.ami_sock, None
                # Closing alone leaves the socket listening while the accept thread is
                # blocked in it; shutdown wakes that thread and stops the listening.
                try:
                    old.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                old.close()
            elif on and self.ami_sock is None:
                self.ami_sock = self._listen(self.ami_port)
            return {"ok": True}
        if cmd == "drop":
            with self.lock:
                conns = list(self.conns)
            for conn in conns:
                conn.close()
            return {"ok": True, "dropped": len(conns)}
        if cmd == "shutdown":
            conns = self.ready_conns()
            for conn in conns:
                conn.send(encode_message({"Event": "Shutdown", "Privilege": "system,all",
                                          "Shutdown": "Cleanly", "Restart": "False"}))
                conn.close()
            return {"ok": True}
        if cmd == "on_action":
            script = dict(c)
            name = script.pop("action").lower()
            with self.lock:
                if script.get("replace", True):
                    self.scripts[name] = [s for s in self.scripts.get(name, [])
                                          if (s.get("match") or {}) != (script.get("match") or {})]
                self.scripts.setdefault(name, []).insert(0, script)
            return {"ok": True}
        if cmd == "clear_actions":
            with self.lock:
                self.scripts.clear()
            return {"ok": True}
        if cmd == "db":
            with self.lock:
                key = (c.get("family", "DND"), c["key"])
                if c.get("value") is None:
                    self.db.pop(key, None)
                else:
                    self.db[key] = c["value"]
            return {"ok": True}
        if cmd == "contacts":
            with self.lock:
                self.lists["PJSIPShowContacts"] = ("ContactList", "ContactListComplete", c["list"])
            return {"ok": True}
        if cmd == "endpoints":
            # {"cmd":"endpoints","endpoints":{"1107":"hotel-checkedout",...}}; replaces the table.
            with self.lock:
                self.endpoints = dict(c.get("endpoints") or {})
            return {"ok": True}
        if cmd == "hints":
            with self.lock:
                self.lists["ExtensionStateList"] = ("ExtensionStatus", "ExtensionStateListComplete",
                                                    c["list"])
            return {"ok": True}
        if cmd == "stats":
            with self.lock:
                counts = {}
                for a in self.actions:
                    counts[a.get("Action", "")] = counts.get(a.get("Action", ""), 0) + 1
                return dict(self.stats, ok=True, clients=len(self.conns),
                            ready=len([x for x in self.conns if x.logged_in]), actions=counts)
        if cmd == "actions":
            with self.lock:
                acts = [a for a in self.actions
                        if not c.get("action") or a.get("Action", "").lower() == c["action"].lower()]
            return {"ok": True, "actions": acts}
        if cmd == "wait":
            what = c.get("what", "logins")
            count = int(c.get("count", 1))
            timeout = c.get("timeout", 10)
            if what in ("logins", "login_failures", "connections"):
                pred = lambda: self.stats[what] >= count
            elif what == "ready":
                pred = lambda: len([x for x in self.conns if x.logged_in and not x.closed]) >= count
            elif what == "clients":
                pred = lambda: len(self.conns) == count
            elif what == "actions":
                name = c.get("action", "").lower()
                pred = lambda: len([a for a in self.actions
                                    if not name or a.get("Action", "").lower() == name]) >= count
            else:
                return {"ok": False, "error": "unknown wait: " + what}
            ok = self._wait(pred, timeout)
            return {"ok": ok} if ok else {"ok": False, "error": "timeout waiting for " + what}
        if cmd == "quit":
            self.stopping = True
            return {"ok": True, "quit": True}
        return {"ok": False, "error": f"unknown cmd: {cmd}"}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--user", default="admin")
    ap.add_argument("--secret", default="secret")
    ap.add_argument("--greeting", default="Asterisk Call Manager/9.0.0")
    ap.add_argument("--port-file", help="also write the port line to this file")
    args = ap.parse_args()
    srv = FakeAmi(args.user, args.secret, args.greeting)
    line = json.dumps({"ami_port": srv.ami_port, "control_port": srv.control_port})
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(line + "\n")
        import os
        os.replace(args.port_file + ".tmp", args.port_file)
    print(line, flush=True)
    # Ends on "quit", on stdin closing only when stdin is a pipe we were given, or on a signal.
    try:
        while not srv.stopping:
            time.sleep(0.05)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
