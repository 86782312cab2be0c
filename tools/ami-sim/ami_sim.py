#!/usr/bin/env python3
"""A simulated Asterisk for the demo: speaks the Manager Interface on loopback, accepts the
login, answers the start-up sync actions for the demo extensions, and plays realistic call
traffic in a loop (registrations, internal and trunk calls that ring, are answered, bridged
and hung up, DND set and cleared, a wake-up status, a parked call, a queue caller).

    ami_sim.py --port 5038 --user velmora --secret demo [--extensions 1001-1012] [--pace 1.0]
"""
import argparse
import asyncio
import itertools
import random
import time

GREETING = "Asterisk Call Manager/9.0.0\r\n"


def msg(headers):
    return "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"


class Pbx:
    def __init__(self, exts, user, secret, pace):
        self.exts = exts
        self.user = user
        self.secret = secret
        self.pace = pace
        self.dnd = {exts[3]: "yes"} if len(exts) > 3 else {}
        self.clients = set()
        self.seq = itertools.count(1)
        self.chan_seq = itertools.count(0x2a)

    # --- sessions -------------------------------------------------------------------
    async def session(self, reader, writer):
        writer.write(GREETING.encode())
        await writer.drain()
        logged_in = False
        buf = b""
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                buf += data.replace(b"\r\n", b"\n")
                while b"\n\n" in buf:
                    block, buf = buf.split(b"\n\n", 1)
                    headers = {}
                    for line in block.decode("utf-8", "replace").split("\n"):
                        if ": " in line:
                            k, v = line.split(": ", 1)
                            headers[k.strip().lower()] = v.strip()
                    if not headers:
                        continue
                    ok = await self.action(writer, headers, logged_in)
                    if headers.get("action", "").lower() == "login":
                        if not ok:
                            writer.close()
                            return
                        logged_in = True
                        self.clients.add(writer)
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            self.clients.discard(writer)
            writer.close()

    async def action(self, w, h, logged_in):
        name = h.get("action", "").lower()
        aid = h.get("actionid", "")
        out = []
        ok = True
        if name == "login":
            if h.get("username") == self.user and h.get("secret") == self.secret:
                out.append(msg([("Response", "Success"), ("ActionID", aid), ("Message", "Authentication accepted")]))
                out.append(msg([("Event", "FullyBooted"), ("Privilege", "system,all"), ("Uptime", "42"),
                                ("LastReload", "42"), ("Status", "Fully Booted")]))
            else:
                out.append(msg([("Response", "Error"), ("ActionID", aid), ("Message", "Authentication failed")]))
                ok = False
        elif not logged_in:
            out.append(msg([("Response", "Error"), ("ActionID", aid), ("Message", "Permission denied")]))
        elif name == "ping":
            out.append(msg([("Response", "Success"), ("ActionID", aid), ("Ping", "Pong"),
                            ("Timestamp", f"{time.time():.6f}")]))
        elif name == "pjsipshowcontacts":
            out.append(msg([("Response", "Success"), ("ActionID", aid), ("EventList", "start"),
                            ("Message", "A listing of Contacts follows, presented as ContactList events")]))
            for i, e in enumerate(self.exts):
                out.append(msg([("Event", "ContactList"), ("ActionID", aid), ("ObjectType", "contact"),
                                ("ObjectName", f"{e};@{e}abc{i:02d}"), ("ViaAddr", f"192.0.2.{10 + i}"),
                                ("ViaPort", "5060"), ("Uri", f"sip:{e}@192.0.2.{10 + i}:5060"),
                                ("Status", "Reachable"), ("RoundtripUsec", str(900 + 37 * i)),
                                ("Endpoint", e)]))
            out.append(msg([("Event", "ContactListComplete"), ("ActionID", aid), ("EventList", "Complete"),
                            ("ListItems", str(len(self.exts)))]))
        elif name == "extensionstatelist":
            out.append(msg([("Response", "Success"), ("ActionID", aid), ("EventList", "start"),
                            ("Message", "Extension Statuses will follow")]))
            for e in self.exts:
                out.append(msg([("Event", "ExtensionStatus"), ("ActionID", aid), ("Exten", e),
                                ("Context", "ext-local"), ("Hint", f"PJSIP/{e}&Custom:DND{e},CustomPresence:{e}"),
                                ("Status", "0"), ("StatusText", "Idle")]))
            out.append(msg([("Event", "ExtensionStateListComplete"), ("ActionID", aid), ("EventList", "Complete"),
                            ("ListItems", str(len(self.exts)))]))
        elif name == "dbget":
            fam, key = h.get("family", ""), h.get("key", "")
            if fam == "DND" and key in self.dnd:
                out.append(msg([("Response", "Success"), ("ActionID", aid), ("EventList", "start"),
                                ("Message", "Result will follow")]))
                out.append(msg([("Event", "DBGetResponse"), ("ActionID", aid), ("Family", fam), ("Key", key),
                                ("Val", self.dnd[key])]))
                out.append(msg([("Event", "DBGetComplete"), ("ActionID", aid), ("EventList", "Complete"),
                                ("ListItems", "1")]))
            else:
                out.append(msg([("Response", "Error"), ("ActionID", aid), ("Message", "Database entry not found")]))
        else:
            out.append(msg([("Response", "Error"), ("ActionID", aid), ("Message", "Invalid/unknown command")]))
        w.write("".join(out).encode())
        await w.drain()
        return ok

    # --- traffic --------------------------------------------------------------------
    def send(self, *events):
        data = "".join(msg([("Event", name), ("Privilege", "call,all"), ("Timestamp", f"{time.time():.6f}")] + hs)
                       for name, hs in events).encode()
        for w in list(self.clients):
            try:
                w.write(data)
            except Exception:
                self.clients.discard(w)

    async def pause(self, seconds):
        await asyncio.sleep(seconds * self.pace)

    def chan(self, ext):
        return f"PJSIP/{ext}-{next(self.chan_seq):08x}"

    def uid(self):
        return f"{time.time():.0f}.{next(self.seq)}"

    async def call(self, src_num, src_name, dst, trunk=None, answer=True):
        a = f"PJSIP/{trunk}-{next(self.chan_seq):08x}" if trunk else self.chan(src_num)
        b = self.chan(dst)
        ua, ub = self.uid(), self.uid()
        linked = ua
        ctx = "from-trunk" if trunk else "macro-stdexten"
        base_a = [("Channel", a), ("ChannelState", "4"), ("ChannelStateDesc", "Ring"), ("CallerIDNum", src_num),
                  ("CallerIDName", src_name), ("ConnectedLineNum", dst), ("ConnectedLineName", "<unknown>"),
                  ("Language", "en"), ("AccountCode", ""), ("Context", ctx), ("Exten", dst), ("Priority", "1"),
                  ("Uniqueid", ua), ("Linkedid", linked)]
        base_b = [("DestChannel", b), ("DestChannelState", "0"), ("DestChannelStateDesc", "Down"),
                  ("DestCallerIDNum", dst), ("DestCallerIDName", f"Room {dst}"), ("DestContext", "from-internal"),
                  ("DestExten", dst), ("DestUniqueid", ub), ("DestLinkedid", linked)]
        self.send(("DialBegin", base_a + base_b + [("DialString", dst)]))
        self.send(("Newstate", [("Channel", b), ("ChannelState", "5"), ("ChannelStateDesc", "Ringing"),
                                ("CallerIDNum", dst), ("CallerIDName", f"Room {dst}"), ("ConnectedLineNum", src_num),
                                ("ConnectedLineName", src_name), ("Context", "from-internal"), ("Exten", dst),
                                ("Priority", "1"), ("Uniqueid", ub), ("Linkedid", linked)]),
                  ("ExtensionStatus", [("Exten", dst), ("Context", "ext-local"),
                                       ("Hint", f"PJSIP/{dst}&Custom:DND{dst}"), ("Status", "8"),
                                       ("StatusText", "Ringing")]))
        self.send(("DialState", base_a + base_b + [("DialStatus", "RINGING")]))
        await self.pause(2)
        if not answer:
            self.send(("DialEnd", base_a + base_b + [("DialStatus", "NOANSWER")]))
            self.send(("HangupRequest", [("Channel", a), ("Uniqueid", ua), ("Linkedid", linked), ("Cause", "16"),
                                         ("CallerIDNum", src_num), ("Context", ctx), ("Exten", dst)]))
            self.send(("Hangup", [("Channel", b), ("Uniqueid", ub), ("Linkedid", linked), ("Cause", "19"),
                                  ("Causetxt", "No answer")]),
                      ("Hangup", [("Channel", a), ("Uniqueid", ua), ("Linkedid", linked), ("Cause", "16"),
                                  ("Cause-txt", "Normal Clearing")]))
            return
        self.send(("DialEnd", base_a + base_b + [("DialStatus", "ANSWER")]))
        bridge = f"{random.getrandbits(32):08x}-0000-4000-8000-{random.getrandbits(48):012x}"
        bh = [("BridgeUniqueid", bridge), ("BridgeType", "basic"), ("BridgeTechnology", "simple_bridge"),
              ("BridgeCreator", "<unknown>"), ("BridgeName", "<unknown>"), ("BridgeNumChannels", "0")]
        self.send(("BridgeCreate", bh))
        self.send(("BridgeEnter", bh[:-1] + [("BridgeNumChannels", "1")] + [
            ("Channel", b), ("ChannelState", "6"), ("ChannelStateDesc", "Up"), ("CallerIDNum", dst),
            ("CallerIDName", f"Room {dst}"), ("ConnectedLineNum", src_num), ("ConnectedLineName", src_name),
            ("Context", "from-internal"), ("Exten", ""), ("Priority", "1"), ("Uniqueid", ub), ("Linkedid", linked)]))
        self.send(("BridgeEnter", bh[:-1] + [("BridgeNumChannels", "2")] + [
            ("Channel", a), ("ChannelState", "6"), ("ChannelStateDesc", "Up"), ("CallerIDNum", src_num),
            ("CallerIDName", src_name), ("ConnectedLineNum", dst), ("ConnectedLineName", f"Room {dst}"),
            ("Context", ctx), ("Exten", dst), ("Priority", "1"), ("Uniqueid", ua), ("Linkedid", linked)]))
        await self.pause(random.uniform(3, 6))
        self.send(("BridgeLeave", bh[:-1] + [("BridgeNumChannels", "1"), ("Channel", a), ("Uniqueid", ua),
                                              ("CallerIDNum", src_num), ("CallerIDName", src_name),
                                              ("Linkedid", linked)]))
        self.send(("BridgeLeave", bh[:-1] + [("BridgeNumChannels", "0"), ("Channel", b), ("Uniqueid", ub),
                                              ("CallerIDNum", dst), ("CallerIDName", f"Room {dst}"),
                                              ("Linkedid", linked)]))
        self.send(("BridgeDestroy", bh))
        self.send(("HangupRequest", [("Channel", a), ("Uniqueid", ua), ("Linkedid", linked), ("Cause", "16"),
                                     ("CallerIDNum", src_num), ("Context", ctx), ("Exten", dst)]),
                  ("SoftHangupRequest", [("Channel", b), ("Uniqueid", ub), ("Linkedid", linked), ("Cause", "16")]))
        self.send(("Hangup", [("Channel", b), ("Uniqueid", ub), ("Linkedid", linked), ("Cause", "16"),
                              ("Cause-txt", "Normal Clearing"), ("CallerIDNum", dst)]),
                  ("Hangup", [("Channel", a), ("Uniqueid", ua), ("Linkedid", linked), ("Cause", "16"),
                              ("Cause-txt", "Normal Clearing"), ("CallerIDNum", src_num)]),
                  ("ExtensionStatus", [("Exten", dst), ("Context", "ext-local"),
                                       ("Hint", f"PJSIP/{dst}&Custom:DND{dst}"), ("Status", "0"),
                                       ("StatusText", "Idle")]),
                  ("Cdr", [("AccountCode", ""), ("Source", src_num), ("Destination", dst),
                           ("DestinationContext", ctx), ("CallerID", f'"{src_name}" <{src_num}>'), ("Channel", a),
                           ("DestinationChannel", b), ("LastApplication", "Dial"), ("Disposition", "ANSWERED"),
                           ("UniqueID", ua), ("UserField", ""), ("Linkedid", linked)]))

    async def registrations(self):
        for i, e in enumerate(self.exts):
            for st in ("NonQualified", "Reachable"):
                self.send(("ContactStatus", [("URI", f"sip:{e}@192.0.2.{10 + i}:5060"), ("ContactStatus", st),
                                             ("AOR", e), ("EndpointName", e), ("RoundtripUsec", str(800 + i))]))

    async def loop(self):
        while True:
            if not self.clients:
                await asyncio.sleep(0.5)
                continue
            await self.registrations()
            e = self.exts
            await self.call(e[0], "Front Desk", e[1])
            await self.pause(1)
            await self.call("00493012345678", "Müller & Co <VIP>", e[2], trunk="trunk-sipgate")
            await self.pause(1)
            self.send(("UserEvent", [("UserEvent", "SetDND"), ("Exten", e[4]), ("Context", "ext-local"),
                                     ("DNDStatus", "1")]))
            await self.pause(1)
            await self.call(e[5], "Room " + e[5], e[4], answer=False)
            self.send(("UserEvent", [("UserEvent", "SetDND"), ("Exten", e[4]), ("Context", "ext-local"),
                                     ("DNDStatus", "0")]))
            self.send(("UserEvent", [("UserEvent", "WakeUpStatus"), ("Status", "ANSWERED"),
                                     ("ResTime", time.strftime("%Y-%m-%d %H:%M")), ("ConnectedLineName", "Room " + e[6]),
                                     ("ConnectedLineNum", e[6])]))
            park = self.chan(e[7])
            self.send(("ParkedCall", [("ParkeeChannel", park), ("ParkeeCallerIDNum", e[7]),
                                      ("ParkeeCallerIDName", "Room " + e[7]), ("ParkingSpace", "701"),
                                      ("ParkingLot", "default"), ("ParkingTimeout", "45"), ("ParkeeUniqueid", self.uid())]))
            await self.pause(2)
            self.send(("UnParkedCall", [("ParkeeChannel", park), ("ParkeeCallerIDNum", e[7]), ("ParkingSpace", "701"),
                                        ("ParkingLot", "default"), ("RetrieverChannel", self.chan(e[0])),
                                        ("RetrieverCallerIDNum", e[0])]))
            qc = self.chan(e[8])
            self.send(("QueueCallerJoin", [("Channel", qc), ("CallerIDNum", e[8]), ("CallerIDName", "Room " + e[8]),
                                           ("Queue", "reception"), ("Position", "1"), ("Count", "1"),
                                           ("Uniqueid", self.uid())]))
            await self.pause(2)
            self.send(("QueueCallerLeave", [("Channel", qc), ("CallerIDNum", e[8]), ("Queue", "reception"),
                                            ("Position", "1"), ("Count", "0")]))
            self.send(("MessageWaiting", [("Mailbox", f"{e[9]}@default"), ("Waiting", "1"), ("New", "1"), ("Old", "0")]))
            await self.pause(3)


def parse_exts(spec):
    lo, _, hi = spec.partition("-")
    return [str(n) for n in range(int(lo), int(hi or lo) + 1)]


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=5038)
    ap.add_argument("--user", default="velmora")
    ap.add_argument("--secret", default="demo")
    ap.add_argument("--extensions", default="1001-1012")
    ap.add_argument("--pace", type=float, default=1.0, help="multiplies every pause")
    a = ap.parse_args()
    exts = parse_exts(a.extensions)
    if len(exts) < 10:
        raise SystemExit("need at least 10 extensions")
    pbx = Pbx(exts, a.user, a.secret, a.pace)
    server = await asyncio.start_server(pbx.session, a.host, a.port)
    print(f"ami-sim listening on {a.host}:{server.sockets[0].getsockname()[1]}", flush=True)
    asyncio.create_task(pbx.loop())
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
