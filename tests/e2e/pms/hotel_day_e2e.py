"""A hotel's whole day against the real binary, as generated cases: a seeded random sequence of
PMS requests over two hotels (check-in, update, move, check-out, class of service,
do-not-disturb, lamp, wake-up set and cancel, click-to-dial, collections plain, confirmed,
repeated, cut and concurrent), with the PBX logging calls, charges, room-status reports and
wake-up results meanwhile, scripts that fail at random, and hostile fields (other hotels'
rooms, extensions that are no room, other spellings of a room, odd encodings, long values,
SQL and shell metacharacters).

A small model says what every table, every PBX script run, every Originate and every
collection's answer must be. After every request the whole of it is compared:
- a guest changes only through a request for that guest's own room;
- a refused request changes nothing (no row, no script run, no reload, no Originate);
- a call is originated only in the dial plan the room has, to a number it may call;
- every record is handed out once and confirmed once, none is lost;
- the room rows tell what the PBX was told (do-not-disturb, lamp, dial plan).

The seed is printed; VELMORA_TEST_SEED replays a run. The run stops after about 25 s
(VELMORA_TEST_BUDGET_S); VELMORA_TEST_TRACE prints every collection.
Run by CTest with the binary as argument."""
import base64
import copy
import datetime
import http.client
import json
import os
import random
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "fakes", "fake_ami"))
import pms_e2e  # noqa: E402
from pms_e2e import API_USER, API_PASS, wait_until  # noqa: E402
from fake_ami_client import FakeAmiProcess  # noqa: E402

try:
    from zoneinfo import ZoneInfo
except ImportError:  # pragma: no cover
    ZoneInfo = None

BUDGET_S = float(os.environ.get("VELMORA_TEST_BUDGET_S", "25"))
ZONE = "Europe/Berlin" if ZoneInfo and os.path.exists("/usr/share/zoneinfo/Europe/Berlin") else "UTC"
SCRIPTS = ["check_dnd_pms.sh", "setwmsg_pms.sh", "setdnd.sh", "set_wakeup_call_pms.sh", "gen_pjsip_conf", "asterisk"]
GEN = ["gen_pjsip_conf", "pjsip"]
RELOAD = ["asterisk", "-rx", "core reload"]
WAKE_SCRIPT = ["set_wakeup_call_pms.sh"]
HOTELS = {"DayA": ["3101", "3102", "3103", "3104", "3105", "3106"], "DayB": ["3201", "3202", "3203", "3204"]}
FRONT_DESK = "3999"  # an extension of the PBX that is no room
PLANS = {"1": "1", "2": "2", "3": "3"}  # class of service -> dial plan id; "4" has none
ALLOW = ["0044", "0033", "+44", "31", "32"]
WIDTH = {"action": 16, "hotel_id": 64, "extension_id": 32, "extension_name": 128, "guest_name": 128,
         "guest_surname": 128, "language": 32, "vip_level": 32, "arrival_date": 32, "departure_date": 32,
         "cos": 16, "exten": 32, "wake_uid": 64, "wake_time": 32}
ROOM_COLS = ["action", "hotel_id", "extension_id", "extension_name", "guest_name", "guest_surname", "language",
             "vip_level", "arrival_date", "departure_date", "cos", "waiting_message", "dnd", "smdr_status",
             "action_date"]
WAKE_COLS = ["hotel_id", "exten", "call_date_time", "wake_action", "wake_uid", "wake_time", "smdr_status",
             "action_date"]
CHARGE_COLS = ["hotel_id", "extension_id", "charge_type", "charge_article", "smdr_status", "action_date"]
STATUS_COLS = ["hotel_id", "extension_id", "room_status", "worker_maid_id", "smdr_status", "action_date"]
NOW = "<now>"  # a value the request sets to the PBX's current time
HOSTILE = ["'; DROP TABLE t_pms_hmobile_room; --", "$(touch /tmp/velmora-day)", "`id`", "a\"b\\c'd", "名前🙂",
           "x" * 200, "", " ", "Zoë", "Robert'); --", "%s%n", "\u202e\u0000nul"]


def canon(v):
    """An identifier as the database compares it (ASCII letter case and trailing blanks ignored)."""
    return v.rstrip(" ").lower()


def fits(col, v):
    return len(v) <= WIDTH.get(col, 10 ** 6)


def fnv_id(values, nth=0):
    """The id a collection derives for a row of the hotel tables from its values."""
    h = 14695981039346656037
    for v in values:
        b = str(v).encode()
        for c in str(len(b)).encode() + b":" + b:
            h = ((h ^ c) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h + ("-%d" % nth if nth else "")


def local_now(offset=0):
    t = time.time() + offset
    if ZONE == "UTC":
        return datetime.datetime.utcfromtimestamp(t)
    return datetime.datetime.fromtimestamp(t, ZoneInfo(ZONE)).replace(tzinfo=None)


def pms_time(dt):
    return dt.strftime("%Y/%m/%dT%H:%M:%S")


def wake_form(pms):
    try:
        dt = datetime.datetime.strptime(pms, "%Y/%m/%dT%H:%M:%S")
        if len(pms) != 19:
            raise ValueError
    except ValueError:
        return "0001-01-01 00:00"
    return dt.strftime("%Y-%m-%d %H:%M")


def gap_time():
    """A local time the clocks skip (the next spring-forward of the zone), or None."""
    if ZONE == "UTC":
        return None
    z = ZoneInfo(ZONE)
    now = local_now()
    for year in (now.year, now.year + 1):
        for day in range(31, 24, -1):
            d = datetime.datetime(year, 3, day, 2, 30)
            if d.weekday() != 6:
                continue
            back = d.replace(tzinfo=z).astimezone(datetime.timezone.utc).astimezone(z).replace(tzinfo=None)
            if back != d and d > now:
                return pms_time(d)
    return None


class Db:
    """One long-lived mariadb client: a whole-table read per step costs a round trip, not a process."""

    def __init__(self):
        self.p = subprocess.Popen(
            # --force --reconnect: a connection the server dropped (another suite's doing) is
            # opened again rather than ending the client; a statement that failed shows in the
            # comparison with the model.
            ["mariadb", "--no-defaults", "-uroot", "--socket=" + os.environ["VELMORA_TEST_MYSQL_SOCKET"],
             "--batch", "--skip-column-names", "--unbuffered", "--force", "--reconnect",
             "--default-character-set=utf8mb4", pms_e2e.DB],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8", errors="surrogateescape")
        self.n = 0

    @staticmethod
    def unescape(v):
        if v == "NULL":
            return None
        out, i = [], 0
        while i < len(v):
            c = v[i]
            if c == "\\" and i + 1 < len(v):
                out.append({"n": "\n", "t": "\t", "0": "\0", "\\": "\\"}.get(v[i + 1], v[i + 1]))
                i += 2
                continue
            out.append(c)
            i += 1
        return "".join(out)

    def rows(self, query):
        self.n += 1
        end = "--end-%d--" % self.n
        self.p.stdin.write(query.rstrip().rstrip(";") + ";\nSELECT '%s';\n" % end)
        self.p.stdin.flush()
        out = []
        for line in self.p.stdout:
            line = line.rstrip("\n")
            if line == end:
                return out
            out.append([self.unescape(v) for v in line.split("\t")])
        raise AssertionError("mariadb client ended")

    def exec(self, statement):
        self.rows(statement)

    def close(self):
        self.p.stdin.close()
        self.p.wait(10)


def q(v):
    return "'" + str(v).replace("\\", "\\\\").replace("'", "''") + "'"


def redis_cmd(*args):
    """One command on the test Redis, RESP by hand; the reply as Python values."""
    with socket.create_connection((os.environ.get("VELMORA_TEST_REDIS_HOST", "127.0.0.1"),
                                   int(os.environ.get("VELMORA_TEST_REDIS_PORT", "6379"))), timeout=5) as s:
        msg = b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a.encode()), a.encode()) for a in args)
        s.sendall(msg)
        f = s.makefile("rb")

        def read():
            line = f.readline().rstrip(b"\r\n")
            kind, rest = line[:1], line[1:]
            if kind == b"*":
                return [read() for _ in range(int(rest))]
            if kind == b"$":
                n = int(rest)
                if n < 0:
                    return None
                data = f.read(n + 2)[:-2]
                return data.decode()
            if kind == b"-":
                raise AssertionError("redis: " + rest.decode())
            return rest.decode()
        return read()


class Client:
    """A keep-alive HTTP client for one caller of the API."""

    def __init__(self, port):
        self.port = port
        self.conn = None
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (API_USER, API_PASS)).encode()).decode()

    def post(self, path, body, content_type="text/plain"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            try:
                self.conn.request("POST", path, body=data, headers={"Authorization": self.auth,
                                                                    "Content-Type": content_type})
                r = self.conn.getresponse()
                text = r.read().decode()
                if r.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return r.status, text
            except (http.client.HTTPException, ConnectionError):
                self.conn.close()
                self.conn = None
                if attempt:
                    raise

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def cut(self, path, body):
        """Sends the request and hangs up at once: the PMS gave up before any answer."""
        data = json.dumps(body).encode()
        s = socket.create_connection(("127.0.0.1", self.port))
        s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nContent-Type: text/plain\r\n"
                   "Content-Length: %d\r\n\r\n" % (path, self.auth, len(data))).encode() + data)
        s.close()


def ok():
    return {"code": 0, "message": "OK", "data": {"description": "success"}}


def refused(message):
    return {"code": 400, "message": message, "data": None}


class Refused(Exception):
    """A request the model expects refused, with its message (or a prefix of it: `prefix`)."""

    def __init__(self, message, prefix=False):
        super().__init__(message)
        self.message, self.prefix = message, prefix


class Model:
    """What the tables, the PBX and the pending collections should hold."""

    def __init__(self):
        self.rooms = {}    # canon(extension) -> row (dict of ROOM_COLS)
        self.plans = {}    # exten -> dial plan id
        self.wakes = []    # rows of t_wake_up_call
        self.charges = []
        self.statuses = []
        self.calls = {}    # id -> row with smdr_status
        self.rates = {}    # rate id -> unit
        self.results = []  # wake-up results waiting in Redis: dicts without id
        self.pbx = {}      # exten -> {"dnd": bool, "lamp": bool}: what the PBX was told
        self.unsure = set()  # (exten, "dnd"/"lamp") a refused move or check-out left as the scripts did
        self.out = {}      # hotel key -> the confirmed batch out: {"token", "records", "items"}
        self.script_log = []  # argv lists the request must run, in order
        self.clicks = []   # times of accepted click-to-dial calls: (time, from)

    # ---- helpers
    def room(self, exten):
        return self.rooms.get(canon(exten))

    def run(self, argv, failing):
        self.script_log.append(argv)
        return argv[0] != failing

    def steps(self, steps, failing):
        """Runs steps in order until one fails; the failing step's name, or None."""
        for argv in steps:
            if not self.run(argv, failing):
                return argv[0]
        return None

    @staticmethod
    def failed(name):
        path = "/usr/sbin/asterisk" if name == "asterisk" else "/etc/scripts/" + name
        return "%s failed: exit status 3" % path

    def apply_steps(self, steps, failing, undo):
        """The PBX steps after a write: on a failure `undo` puts the write back; a configuration
        generated before the failure is generated again from the binding put back."""
        failed = self.steps(steps, failing)
        if failed is None:
            return
        undo()
        names = [s[0] for s in steps]
        if GEN in steps and steps.index(GEN) < names.index(failed):
            self.run(GEN, failing)
        raise Refused(self.failed(failed))

    def snapshot(self):
        return copy.deepcopy((self.rooms, self.plans, self.wakes, self.charges))

    def apply_or_restore(self, steps, failing, saved):
        """`steps`, then the configuration and the reload, after a write made on the model as it
        was in `saved` (a snapshot): on a failure the model goes back to it, and the scripts
        that ran before the failure have acted on the PBX all the same."""
        before = len(self.script_log)

        def undo():
            self.rooms, self.plans, self.wakes, self.charges = saved
            self.after_partial(before)
        self.apply_steps(steps + [GEN, RELOAD], failing, undo)

    def of_hotel(self, exten, hotel, field="extension_id"):
        r = self.room(exten)
        if r is None:
            raise Refused("%s %s is not a room" % (field, exten))
        if canon(r["hotel_id"]) != canon(hotel):
            raise Refused("%s %s is not a room of hotel_id %s" % (field, exten, hotel))
        return r

    def check_width(self, row, order):
        for col in order:
            if not fits(col, row[col]):
                raise Refused('field "%s": value cannot be stored (' % FIELD_OF.get(col, col), prefix=True)

    @staticmethod
    def has_guest(r):
        return any(r[c] for c in ["guest_name", "guest_surname", "language", "vip_level", "arrival_date",
                                  "departure_date"]) or r["action"] in ("CHKI", "UPDATE")

    def flags_of(self, exten):
        return self.pbx.setdefault(exten, {"dnd": False, "lamp": False})

    # ---- room actions: each returns normally (success) or raises Refused
    def checkin(self, req, failing):
        update = req["action"] == "UPDATE"
        ext = req.get("extension_id", "")
        old = self.room(ext)
        if old is None:
            pbx_ext = next((e for e in self.plans if canon(e) == canon(ext)), None)
            if update or pbx_ext is None:
                raise Refused("extension_id %s is not a room" % ext)
        elif canon(old["hotel_id"]) != canon(req.get("hotel_id", "")) and (update or old["hotel_id"]):
            raise Refused("extension_id %s is not a room of hotel_id %s" % (ext, req.get("hotel_id", "")))
        keys = {"extension_name": "extension_name", "name": "guest_name", "surname": "guest_surname",
                "language": "language", "level": "vip_level", "arrival": "arrival_date",
                "departure": "departure_date", "cos": "cos"}
        if update:
            row = dict(old)
            for k, col in keys.items():
                if k in req:
                    row[col] = req[k]
        else:
            row = {c: "" for c in ROOM_COLS}
            row.update(waiting_message="0", dnd="0")
            row["hotel_id"] = old["hotel_id"] if old and old["hotel_id"] else req.get("hotel_id", "")
            row["extension_id"] = old["extension_id"] if old else pbx_ext
            for k, col in keys.items():
                row[col] = req.get(k, "")
        row.update(action=req["action"], smdr_status="0", action_date=NOW)
        with_plan = not update or "cos" in req
        if with_plan and row["cos"] not in PLANS:
            raise Refused("dial plan DialPlanHotel%s not found" % row["cos"])
        self.check_width(row, ROOM_COLS)
        exten = row["extension_id"]
        saved = self.snapshot()
        self.rooms[canon(exten)] = row
        if not with_plan:
            return
        self.plans[exten] = PLANS[row["cos"]]
        steps = []
        # A guest who arrives finds do-not-disturb and the lamp off: the PBX is told so.
        if not update and old and old["dnd"] == "1":
            steps.append(["setdnd.sh", exten, "off"])
        if not update and old and old["waiting_message"] == "1":
            steps.append(["setwmsg_pms.sh", "set", exten, "off"])
        self.apply_or_restore(steps, failing, saved)
        if not update:
            self.set_flag(exten, "dnd", False) if old and old["dnd"] == "1" else None
            self.set_flag(exten, "lamp", False) if old and old["waiting_message"] == "1" else None

    def set_flag(self, exten, flag, on):
        self.flags_of(exten)[flag] = on
        self.unsure.discard((exten, flag))

    def cos(self, req, failing):
        old = self.of_hotel(req.get("extension_id", ""), req.get("hotel_id", ""))
        cos = req.get("cos", "")
        if cos not in PLANS:
            raise Refused("dial plan DialPlanHotel%s not found" % cos)
        exten = old["extension_id"]
        saved = self.snapshot()
        row = dict(old, action="COS", cos=cos, action_date=NOW)
        self.check_width(row, ROOM_COLS)
        self.rooms[canon(exten)] = row
        self.plans[exten] = PLANS[cos]
        self.apply_or_restore([], failing, saved)

    def dnd(self, req, failing):
        old = self.of_hotel(req.get("extension_id", ""), req.get("hotel_id", ""))
        exten = old["extension_id"]
        on = bool(req.get("active", False))
        if not self.run(["setdnd.sh", exten, "on" if on else "off"], failing):
            raise Refused(self.failed("setdnd.sh"))
        self.set_flag(exten, "dnd", on)
        self.rooms[canon(exten)] = dict(old, action="DND", dnd="1" if on else "0", smdr_status="0", action_date=NOW)

    def wmsg(self, req, failing):
        old = self.of_hotel(req.get("extension_id", ""), req.get("hotel_id", ""))
        exten = old["extension_id"]
        on = bool(req.get("active", False))
        self.rooms[canon(exten)] = dict(old, action="WMSG", waiting_message="1" if on else "0")
        if not self.run(["setwmsg_pms.sh", "set", exten, "on" if on else "off"], failing):
            self.rooms[canon(exten)] = old
            raise Refused(self.failed("setwmsg_pms.sh"))
        self.set_flag(exten, "lamp", on)

    def checkout(self, req, failing):
        old = self.of_hotel(req.get("extension_id", ""), req.get("hotel_id", ""))
        exten = old["extension_id"]
        saved = self.snapshot()
        self.rooms[canon(exten)] = self.emptied("CHKO", old)
        self.plans[exten] = "1"
        now_wake = local_now().strftime("%Y-%m-%d %H:%M")
        pending = [w for w in self.wakes if canon(w["exten"]) == canon(exten) and w["wake_action"] == "S"
                   and w["call_date_time"] >= now_wake]
        for w in pending:
            w.update(wake_action="C", smdr_status="0", action_date=NOW)
        self.charges = [c for c in self.charges if not (canon(c["extension_id"]) == canon(exten)
                                                        and c["smdr_status"] == "1")]
        steps = [["check_dnd_pms.sh", "CHKO", exten], ["setwmsg_pms.sh", "set", exten, "off"]]
        if pending:
            steps.append(WAKE_SCRIPT)
        self.apply_or_restore(steps, failing, saved)
        self.set_flag(exten, "dnd", False)
        self.set_flag(exten, "lamp", False)

    def after_partial(self, before):
        """The do-not-disturb and lamp scripts of a refused move or check-out have acted on the PBX."""
        for argv in self.script_log[before:]:
            if argv[0] == "check_dnd_pms.sh":
                for e in argv[2:]:
                    self.unsure.add((e, "dnd"))
            if argv[0] == "setwmsg_pms.sh":
                for e in (argv[2], argv[-1]):
                    self.unsure.add((e, "lamp"))
            if argv[0] == "setdnd.sh":
                self.unsure.add((argv[1], "dnd"))

    @staticmethod
    def emptied(action, was):
        row = {c: "" for c in ROOM_COLS}
        row.update(action=action, hotel_id=was["hotel_id"], extension_id=was["extension_id"],
                   extension_name=was["extension_id"], cos="1", waiting_message="0", dnd="0", smdr_status="1")
        return row

    def move(self, req, failing):
        src_id, dst_id = req.get("extension_id", ""), req.get("destination_id", "")
        if not src_id:
            raise Refused("MOVE: extension_id missing")
        if not dst_id:
            raise Refused("MOVE: destination_id missing")
        if canon(src_id) == canon(dst_id):
            raise Refused("MOVE: destination_id is the room itself")
        src = self.of_hotel(src_id, req.get("hotel_id", ""))
        dst = self.room(dst_id)
        if dst is None:
            raise Refused("MOVE: destination_id %s is not a room" % dst_id)
        if canon(dst["hotel_id"]) != canon(src["hotel_id"]):
            raise Refused("destination_id %s is not a room of hotel_id %s" % (dst_id, req.get("hotel_id", "")))
        if self.has_guest(dst):
            raise Refused("destination_id %s has a guest" % dst_id)
        if src["cos"] not in PLANS:
            raise Refused("dial plan DialPlanHotel%s not found" % src["cos"])
        s, d = src["extension_id"], dst["extension_id"]
        saved = self.snapshot()
        self.rooms[canon(d)] = dict(src, extension_id=d, hotel_id=dst["hotel_id"], action_date=NOW)
        self.rooms[canon(s)] = self.emptied("MOVE", src)
        moved_wakes = [w for w in self.wakes if canon(w["exten"]) == canon(s)]
        for w in moved_wakes:
            w["exten"] = d
        for c in self.charges:
            if canon(c["extension_id"]) == canon(s):
                c["extension_id"] = d
        self.plans[s] = "1"
        self.plans[d] = PLANS[src["cos"]]
        steps = [["check_dnd_pms.sh", "MOVE", s, d],
                 ["setwmsg_pms.sh", "move", s, "on" if src["waiting_message"] == "1" else "off", d]]
        if moved_wakes:
            steps.append(WAKE_SCRIPT)
        self.apply_or_restore(steps, failing, saved)
        fs, fd = self.flags_of(s), self.flags_of(d)
        fd["dnd"], fd["lamp"] = fs["dnd"], fs["lamp"]
        fs["dnd"] = fs["lamp"] = False
        for flag in ("dnd", "lamp"):
            # The destination's PBX state is the source's, known or not.
            if (s, flag) in self.unsure:
                self.unsure.add((d, flag))
            else:
                self.unsure.discard((d, flag))
            self.unsure.discard((s, flag))

    def wake(self, req, failing):
        action, wtime = req.get("wake_action", ""), req.get("wake_time", "")
        if action not in ("S", "C"):
            raise Refused('wake_action: "%s" is neither S (set) nor C (cancel)' % action)
        if action == "S":
            if wake_form(wtime) == "0001-01-01 00:00":
                raise Refused('wake_time: "%s" is not a time of the form 2024/03/05T07:30:00' % wtime)
            if wtime < pms_time(local_now(-60)):
                raise Refused("wake_time: %s is in the past" % wtime)
            if wtime == GAP:
                raise Refused("wake_time: %s does not exist in the PBX's time zone (the clocks skip it)" % wtime)
        room = self.of_hotel(req.get("extension_id", ""), req.get("hotel_id", ""))
        exten, uid = room["extension_id"], req.get("wake_uid", "")
        mine = [w for w in self.wakes if canon(w["exten"]) == canon(exten) and canon(w["wake_uid"]) == canon(uid)]
        row = {"hotel_id": room["hotel_id"], "exten": exten, "call_date_time": wake_form(wtime),
               "wake_action": action, "wake_uid": uid, "wake_time": wtime, "smdr_status": "0", "action_date": NOW}
        saved = copy.deepcopy(self.wakes)
        if mine:
            self.check_width(row, WAKE_COLS)
            for w in mine:
                w.update(row)
        elif action == "S":
            self.check_width(row, WAKE_COLS)
            self.wakes.append(row)
        if not self.run(WAKE_SCRIPT, failing):
            self.wakes = saved
            raise Refused(self.failed("set_wakeup_call_pms.sh"))

    # ---- click-to-dial
    def click(self, body, at):
        frm, to = body.get("from", ""), body.get("to", "")
        if not frm:
            raise Refused('"from": missing')
        if not to:
            raise Refused('"to": missing')
        if not (frm.isascii() and frm.isdigit() and len(frm) <= 32):
            raise Refused('"from": not an extension number')
        num = to[1:] if to.startswith("+") else to
        if not (num.isascii() and num.isdigit() and len(num) <= 32):
            raise Refused('"to": not a number to dial (digits, with an optional leading "+")')
        if frm not in self.plans:
            raise Refused('"from": unknown extension %s' % frm)
        if not any(to.startswith(p) for p in ALLOW):
            raise Refused('"to": %s is not among the numbers clickToDialAllow lets click-to-dial call' % to)
        return "hotelplan-" + self.plans[frm]

    def click_limited(self, frm, at, margin=0.4):
        """Whether the limits refuse one more call: True, False, or None when too close to tell."""
        last_second = [t for t, _ in self.clicks if at - t < 1.0 + margin]
        sure_second = [t for t, _ in self.clicks if at - t < 1.0 - margin]
        ringing = [t for t, f in self.clicks if f == frm and at - t < 30.0 + margin]
        sure_ringing = [t for t, f in self.clicks if f == frm and at - t < 30.0 - margin]
        hour = [t for t, f in self.clicks if f == frm]
        if len(sure_second) >= 5 or len(sure_ringing) >= 3 or len(hour) >= 1000:
            return True
        if len(last_second) >= 5 or len(ringing) >= 3:
            return None
        return False

    # ---- collections
    def hotel_rooms(self, hotel):
        return [r for r in self.rooms.values() if canon(r["hotel_id"]) == canon(hotel)]

    @staticmethod
    def key_of(rooms):
        return "".join(sorted({canon(r["hotel_id"]) + "\n" for r in rooms}))

    def held(self, key):
        """Rows a confirmed batch out holds, by identity, so other collections leave them out."""
        held = {"C": set(), "rows": {}}
        for k, out in self.out.items():
            for item in out["items"]:
                if item[0] == "C":
                    held["C"].add(item[1])
                elif k == key:
                    held["rows"][item[1]] = held["rows"].get(item[1], 0) + 1
        return held

    def news(self, hotel):
        """The records a collection of `hotel` hands out now, with what identifies each one."""
        rooms = self.hotel_rooms(hotel)
        if not rooms:
            raise Refused("Hotel extension null")
        key = self.key_of(rooms)
        held = self.held(key)
        ids = {canon(r["extension_id"]) for r in rooms}
        records, items = [], []
        for cid in sorted(self.calls):
            c = self.calls[cid]
            if c["smdr_status"] != "0" or cid in held["C"]:
                continue
            if canon(c["src"]) not in ids and canon(c["dest"]) not in ids:
                continue
            if len([i for i in items if i[0] == "C"]) == 100:
                break
            kind = {"incoming": ("I", c["dest"], c["src"]), "outgoing": ("O", c["src"], c["dest"]),
                    "internal": ("L", c["src"], c["dest"])}[c["type"]]
            unit = self.rates.get(c["rate"]) if c["rate"] != "0" else None
            records.append({"smdr_type": "C", "datetime": c["start"].replace("-", "/").replace(" ", "T"),
                            "extension_id": kind[1],
                            "data": {"call_type": kind[0], "connected": kind[2],
                                     "cost": c["cost"] if unit is not None else "0.0000",
                                     "duration": int(c["duration"]), "line": c["trunk"], "response": "0",
                                     "units": int(unit) if unit is not None else 0},
                            "id": str(cid)})
            items.append(("C", cid))
        rows_held = dict(held["rows"])
        seen = {}

        def take(kind, values, record):
            nth = seen.get(values, 0)
            seen[values] = nth + 1
            if rows_held.get((kind, values), 0):
                rows_held[(kind, values)] -= 1
                return
            record["id"] = fnv_id(values, nth)
            records.append(record)
            items.append((kind, (kind, values)))
        hotel_c = canon(hotel)
        for c in self.charges:
            if c["smdr_status"] == "0" and canon(c["hotel_id"]) == hotel_c and canon(c["extension_id"]) in ids:
                values = (c["hotel_id"], c["extension_id"], c["charge_type"], c["charge_article"], c["action_date"])
                take("P", values, {"smdr_type": "P", "datetime": c["action_date"], "extension_id": c["extension_id"],
                                   "data": {"action": c["charge_type"], "article": c["charge_article"]}})
        for s in self.statuses:
            if s["smdr_status"] == "0" and canon(s["hotel_id"]) == hotel_c and canon(s["extension_id"]) in ids:
                values = (s["hotel_id"], s["extension_id"], s["room_status"], s["worker_maid_id"], s["action_date"])
                take("S", values, {"smdr_type": "S", "datetime": s["action_date"], "extension_id": s["extension_id"],
                                   "data": {"maid": s["worker_maid_id"], "room_status": s["room_status"]}})
        for w in self.wakes:
            if w["smdr_status"] == "0" and canon(w["hotel_id"]) == hotel_c and canon(w["exten"]) in ids:
                values = tuple(w[c] for c in ["hotel_id", "exten", "call_date_time", "wake_action", "wake_uid",
                                              "wake_time", "action_date"])
                take("W", values, {"smdr_type": "W", "datetime": w["action_date"], "extension_id": w["exten"],
                                   "data": {"wake_time": w["wake_time"], "wake_type": w["wake_action"],
                                            "wake_uid": w["wake_uid"]}})
        for r in rooms:
            if r["smdr_status"] == "0":
                values = (r["hotel_id"], r["extension_id"], int(r["dnd"]), r["action_date"])
                if rows_held.get(("D", values), 0):
                    rows_held[("D", values)] -= 1
                    continue
                records.append({"smdr_type": "D", "datetime": r["action_date"], "extension_id": r["extension_id"],
                                "data": {"active": r["dnd"] == "1"}, "id": fnv_id(values)})
                items.append(("D", ("D", values)))
        held_results = {i[1] for out in self.out.values() for i in out["items"] if i[0] == "R"}
        for res in self.results:
            if res["extension_id"] in {r["extension_id"] for r in rooms} and canon(res["hotel_id"]) + "\n" in key \
                    and res["n"] not in held_results:
                records.append({"smdr_type": "R", "datetime": res["datetime"], "extension_id": res["extension_id"],
                                "data": {"result": res["result"], "wake_time": res["wake_time"],
                                         "wake_uid": res["wake_uid"]}})
                items.append(("R", res["n"]))
        return key, records, items

    def settle(self, items):
        """Marks what a delivered or confirmed batch held, each row only as it was handed out."""
        for kind, ident in items:
            if kind == "C":
                self.calls[ident]["smdr_status"] = "1"
            elif kind == "R":
                self.results = [r for r in self.results if r["n"] != ident]
            elif kind == "D":
                _, values = ident
                for r in self.rooms.values():
                    if r["smdr_status"] == "0" and (r["hotel_id"], r["extension_id"], int(r["dnd"]),
                                                    r["action_date"]) == values:
                        r["smdr_status"] = "1"
            elif kind == "W":
                _, values = ident
                for w in self.wakes:
                    if w["smdr_status"] == "0" and tuple(w[c] for c in ["hotel_id", "exten", "call_date_time",
                                                                         "wake_action", "wake_uid", "wake_time",
                                                                         "action_date"]) == values:
                        w["smdr_status"] = "1"
            else:
                _, values = ident
                table = self.charges if kind == "P" else self.statuses
                cols = (["hotel_id", "extension_id", "charge_type", "charge_article", "action_date"] if kind == "P"
                        else ["hotel_id", "extension_id", "room_status", "worker_maid_id", "action_date"])
                for row in table:
                    if row["smdr_status"] == "0" and tuple(row[c] for c in cols) == values:
                        row["smdr_status"] = "1"
                        break


FIELD_OF = {"guest_name": "name", "guest_surname": "surname", "vip_level": "level", "arrival_date": "arrival",
            "departure_date": "departure", "exten": "extension_id", "call_date_time": "wake_time"}
GAP = gap_time()


def setUpModule():
    pms_e2e.setUpModule()


def tearDownModule():
    pms_e2e.tearDownModule()


class HotelDay(unittest.TestCase):
    maxDiff = None
    def setUp(self):
        if not pms_e2e.BINARY:
            self.skipTest("needs the binary")
        self.ami = FakeAmiProcess(user="admin", secret="ami-secret-day")
        self.addCleanup(self.ami.close)
        settings = ("enable = no\nclickToDialAllow = %s\nclickToDialPerHour = 1000\n" % ",".join(ALLOW))
        self.v = pms_e2e.Velmora(settings=settings, tz=ZONE, config_extra={
            "asteriskAMIHost": "127.0.0.1", "asteriskAMIPort": str(self.ami.ami_port),
            "asteriskAMIUser": "admin", "asteriskAMISecret": "ami-secret-day", "amiWithoutCrm": True})
        self.addCleanup(self.v.stop)
        self.v.wait_http()
        self.ami.wait("logins", 1, timeout=30)
        self.ami.must({"cmd": "on_action", "action": "Originate",
                       "response": {"Response": "Success", "Message": "Originate successfully queued"}})
        # Scripts that fail while a file of their name is in ROOT/fail, recorded either way.
        root = self.v.root
        os.makedirs(os.path.join(root, "fail"))
        os.makedirs(os.path.join(root, "stubs"))
        for name in SCRIPTS:
            path = os.path.join(root, "usr/sbin/asterisk" if name == "asterisk" else "etc/scripts/" + name)
            os.replace(path, os.path.join(root, "stubs", name))
            with open(path, "w") as f:
                f.write('#!/bin/bash\nn=${0##*/}\n[ -e "$VELMORA_ROOT/fail/$n" ] && export VELMORA_STUB_EXIT=3\n'
                        'exec "$VELMORA_ROOT/stubs/$n" "$@"\n')
            os.chmod(path, 0o755)
        self.db = Db()
        self.addCleanup(self.db.close)
        # Results other runs left for these rooms would be news for these hotels.
        for text in redis_cmd("LRANGE", "velmora-pms-wakeup-results", "0", "-1") or []:
            if json.loads(text).get("hotel_id", "").lower().startswith("day"):
                redis_cmd("LREM", "velmora-pms-wakeup-results", "0", text)

    # ---- the world as it is
    def actual(self):
        d = self.db
        return {
            "rooms": sorted(tuple(r) for r in d.rows("SELECT %s FROM t_pms_hmobile_room" % ", ".join(ROOM_COLS))),
            "plans": sorted(tuple(r) for r in d.rows("SELECT exten, dial_plan_id FROM t_extension_digital")),
            "wakes": sorted(tuple(r) for r in d.rows("SELECT %s FROM t_wake_up_call" % ", ".join(WAKE_COLS))),
            "charges": sorted(tuple(r) for r in d.rows("SELECT %s FROM t_pms_charge" % ", ".join(CHARGE_COLS))),
            "statuses": sorted(tuple(r) for r in d.rows("SELECT %s FROM t_pms_room_status" % ", ".join(STATUS_COLS))),
            "calls": sorted(tuple(r) for r in d.rows("SELECT id, smdr_status FROM t_call_log")),
            "results": sorted(self.stored_results()),
        }

    @staticmethod
    def stored_results():
        out = []
        for text in redis_cmd("LRANGE", "velmora-pms-wakeup-results", "0", "-1") or []:
            j = json.loads(text)
            if j.get("hotel_id", "").lower().startswith("day"):
                out.append((j["hotel_id"], j["extension_id"], j["datetime"], j["result"], j["wake_uid"],
                            j["wake_time"]))
        return out

    def expected(self, m):
        return {
            "rooms": sorted(tuple(r[c] for c in ROOM_COLS) for r in m.rooms.values()),
            "plans": sorted(m.plans.items()),
            "wakes": sorted(tuple(w[c] for c in WAKE_COLS) for w in m.wakes),
            "charges": sorted(tuple(c[k] for k in CHARGE_COLS) for c in m.charges),
            "statuses": sorted(tuple(s[k] for k in STATUS_COLS) for s in m.statuses),
            "calls": sorted((str(i), c["smdr_status"]) for i, c in m.calls.items()),
            "results": sorted((r["hotel_id"], r["extension_id"], r["datetime"], r["result"], r["wake_uid"],
                               r["wake_time"]) for r in m.results),
        }

    def resolve_now(self, m, t0, t1):
        """Takes the times the request wrote where the model says "now", once they are plausible."""
        lo, hi = pms_time(t0), pms_time(t1)
        rows = {canon(r[2]): r for r in self.db.rows("SELECT %s FROM t_pms_hmobile_room" % ", ".join(ROOM_COLS))}
        for k, r in m.rooms.items():
            if r["action_date"] == NOW:
                got = rows.get(k, [None] * 15)[14]
                self.assertTrue(got is not None and lo <= got <= hi, "room %s action_date %r not in [%s, %s]"
                                % (k, got, lo, hi))
                r["action_date"] = got
        if any(w["action_date"] == NOW for w in m.wakes):
            got = self.db.rows("SELECT exten, wake_uid, action_date FROM t_wake_up_call")
            for w in m.wakes:
                if w["action_date"] != NOW:
                    continue
                dates = [g[2] for g in got if canon(g[0]) == canon(w["exten"]) and canon(g[1]) == canon(w["wake_uid"])
                         and lo <= g[2] <= hi]
                self.assertTrue(dates, "wake-up %s/%s has no action_date in [%s, %s]" % (w["exten"], w["wake_uid"],
                                                                                          lo, hi))
                w["action_date"] = dates[0]

    def logged(self):
        path = self.v.argv_log
        if not os.path.exists(path):
            return []
        with open(path) as f:
            lines = [json.loads(line)["argv"] for line in f]
        new = lines[self.log_seen:]
        self.log_seen = len(lines)
        return new

    def originates(self):
        acts = self.ami.must({"cmd": "actions", "action": "Originate"})["actions"]
        new = acts[self.orig_seen:]
        self.orig_seen = len(acts)
        return new

    def sync_contexts(self, m):
        """The PBX's phones dial in the context of the dial plan bound at the last reload."""
        self.ami.must({"cmd": "endpoints", "endpoints": {e: "hotelplan-" + p for e, p in m.plans.items()}})

    def check_world(self, m, what, settle_wait=False):
        exp = self.expected(m)
        if settle_wait:
            # A plain collection's marks are made once its answer has been written.
            try:
                wait_until(lambda: self.actual() == exp, 5, "the marks of a delivered collection")
            except AssertionError:
                pass
        got = self.actual()
        for k in exp:
            self.assertEqual(got[k], exp[k], "%s: table %s differs from the model" % (what, k))
        for r in m.rooms.values():
            e = r["extension_id"]
            f = m.flags_of(e)
            if (e, "dnd") not in m.unsure:
                self.assertEqual(r["dnd"] == "1", f["dnd"], "%s: room %s says dnd %s, the PBX was told %s"
                                 % (what, e, r["dnd"], f["dnd"]))
            if (e, "lamp") not in m.unsure:
                self.assertEqual(r["waiting_message"] == "1", f["lamp"], "%s: room %s says lamp %s, the PBX was "
                                 "told %s" % (what, e, r["waiting_message"], f["lamp"]))

    # ---- the day
    def test_hotel_day(self):
        seed = int(os.environ.get("VELMORA_TEST_SEED") or random.randrange(1 << 32))
        print("hotel day: VELMORA_TEST_SEED=%d (zone %s)" % (seed, ZONE), file=sys.stderr)
        try:
            self.day(seed)
        except AssertionError as e:
            errors = [line for line in (self.v.output() + self.v.info()).splitlines()
                      if "level=error" in line or "level=warning" in line]
            raise AssertionError("VELMORA_TEST_SEED=%d: %s\nvelmora's errors and warnings (last 15):\n%s"
                                 % (seed, e, "\n".join(errors[-15:]))) from None

    def day(self, seed):
        rnd = random.Random(seed)
        m = Model()
        self.log_seen, self.orig_seen = 0, 0
        self.logged()
        self.originates()
        d = self.db
        d.exec("INSERT INTO t_dial_plan (id, name) VALUES (1,'DialPlanHotel1'),(2,'DialPlanHotel2'),"
               "(3,'DialPlanHotel3'); INSERT INTO t_bill_rate (id, bill_unit) VALUES (1,'60'),(2,'30');")
        m.rates = {"1": "60", "2": "30"}
        for hotel, rooms in HOTELS.items():
            for e in rooms:
                d.exec("INSERT INTO t_pms_hmobile_room (action, hotel_id, extension_id, extension_name, cos, "
                       "smdr_status) VALUES ('CHKO', %s, %s, %s, '1', '1'); INSERT INTO t_extension_digital VALUES "
                       "(%s, 1)" % (q(hotel), q(e), q(e), q(e)))
                row = {c: "" for c in ROOM_COLS}
                row.update(action="CHKO", hotel_id=hotel, extension_id=e, extension_name=e, cos="1",
                           waiting_message="0", dnd="0", smdr_status="1")
                m.rooms[canon(e)] = row
                m.plans[e] = "1"
        d.exec("INSERT INTO t_extension_digital VALUES (%s, 1)" % q(FRONT_DESK))
        m.plans[FRONT_DESK] = "1"
        self.sync_contexts(m)
        all_rooms = [e for rooms in HOTELS.values() for e in rooms]
        client = Client(self.v.port)
        self.addCleanup(client.close)
        pollers = {}  # (hotel, n) -> the token it last got
        counter = [0]
        deadline = time.monotonic() + BUDGET_S
        steps = 0
        failing = ""
        stats = {}
        last_room = []

        def spell(e):
            """A room as a PMS may name it: mostly as it is, sometimes as the database sees it."""
            x = rnd.random()
            if x < 0.75:
                return e
            if x < 0.85:
                return e + " "
            return rnd.choice([" " + e, e + "\t", "0" + e, e + "; reboot", "9" * 40, FRONT_DESK, "3998", ""])

        def hotel_for(e):
            r = m.room(e)
            if r is not None and rnd.random() < 0.85:
                return rnd.choice([r["hotel_id"]] * 6 + [r["hotel_id"].lower(), r["hotel_id"] + " "])
            return rnd.choice(["DayA", "DayB", "dayb", "DayC", "' OR '1'='1", "x" * 70, ""])

        def text():
            if rnd.random() < 0.2:
                return rnd.choice(HOSTILE)
            return rnd.choice(["Ann", "Bo", "Chloé", "Dan", "Émile", "Lee", "EN", "DE", "2024/03/05", ""])

        def cased(body):
            """Keys in any letter case are the same keys."""
            if rnd.random() < 0.1:
                return {(k.upper() if rnd.random() < 0.5 else k): v for k, v in body.items()}
            return body

        def pbx_news():
            """The PBX logs calls, charges and reports of the rooms, and wake-up results arrive."""
            x = rnd.random()
            if x < 0.15 and sum(1 for c in m.calls.values() if c["smdr_status"] == "0") < 60:
                a, b = rnd.choice(all_rooms), rnd.choice(all_rooms)
                kind = rnd.choice(["incoming", "outgoing", "internal"])
                src = "0049%d" % rnd.randrange(1000) if kind == "incoming" else a
                dst = "0033%d" % rnd.randrange(1000) if kind == "outgoing" else (a if kind == "incoming" else b)
                rate = rnd.choice(["0", "0", "1", "2", "7"])
                cost = "%.4f" % rnd.uniform(0, 5)
                d.exec("INSERT INTO t_call_log (call_src, call_dest_num, call_dest, call_type, start_time, trunk, "
                       "duration, bill_rate_id, bill_cost, smdr_status) VALUES (%s,%s,%s,%s,'2027-01-02 10:00:00',"
                       "'t1',%s,%s,%s,'0')" % (q(src), q(dst), q(dst), q(kind), q(str(rnd.randrange(600))), q(rate),
                                               q(cost)))
                cid = int(d.rows("SELECT max(id) FROM t_call_log")[0][0])
                m.calls[cid] = {"src": src, "dest": dst, "type": kind, "start": "2027-01-02 10:00:00", "trunk": "t1",
                                "duration": d.rows("SELECT duration FROM t_call_log WHERE id=%d" % cid)[0][0],
                                "rate": rate, "cost": cost, "smdr_status": "0"}
            elif x < 0.22:
                e = rnd.choice(all_rooms)
                r = m.room(e)
                counter[0] += 1
                # Now and then exactly the same charge twice, as a bar posts two of one drink.
                article = rnd.choice(["water", "beer %d" % counter[0], "名物🍶", "x'y"])
                # The PBX may spell the room or the hotel otherwise than the room row does.
                row = {"hotel_id": r["hotel_id"] if rnd.random() < 0.9 else r["hotel_id"].lower(),
                       "extension_id": e if rnd.random() < 0.9 else e + " ", "charge_type": "bar",
                       "charge_article": article, "smdr_status": "0", "action_date": "2027/01/02T11:00:00"}
                for _ in range(2 if rnd.random() < 0.2 else 1):
                    d.exec("INSERT INTO t_pms_charge VALUES (%s)" % ",".join(q(row[c]) for c in CHARGE_COLS))
                    m.charges.append(dict(row))
            elif x < 0.27:
                e = rnd.choice(all_rooms)
                r = m.room(e)
                counter[0] += 1
                row = {"hotel_id": r["hotel_id"], "extension_id": e, "room_status": rnd.choice(["1", "2", "3"]),
                       "worker_maid_id": "m%d" % counter[0], "smdr_status": "0", "action_date": "2027/01/02T12:00:00"}
                d.exec("INSERT INTO t_pms_room_status VALUES (%s)" % ",".join(q(row[c]) for c in STATUS_COLS))
                m.statuses.append(row)
            elif x < 0.30:
                e = rnd.choice(all_rooms)
                r = m.room(e)
                minutes = sorted({w["call_date_time"] for w in m.wakes if w["exten"] == e})
                when = (rnd.choice(minutes) + ":40") if minutes and rnd.random() < 0.7 else "2027-01-02 06:15:40"
                status = rnd.choice(["ANSWER", "NOANSWER", "BUSY", "CHANUNAVAIL"])
                rows = [w for w in m.wakes if canon(w["exten"]) == canon(e) and w["call_date_time"] == when[:16]]
                if len(rows) > 1:
                    return  # which row the PBX's result names is the database's choice
                counter[0] += 1
                self.ami.event([["Event", "UserEvent"], ["Channel", "Local/%s@wakeup-dial-00000001;2" % e],
                                ["ConnectedLineNum", e], ["Context", "wakeup-dial"], ["Exten", e],
                                ["UserEvent", "WakeUpStatus"], ["Status", status], ["ResTime", when]])
                res = {"hotel_id": r["hotel_id"], "extension_id": e, "datetime": when.replace("-", "/").replace(" ", "T"),
                       "result": status, "wake_uid": rows[0]["wake_uid"] if rows else "",
                       "wake_time": rows[0]["wake_time"] if rows else "", "n": counter[0]}
                m.results.append(res)
                want = (res["hotel_id"], e, res["datetime"], status, res["wake_uid"], res["wake_time"])
                wait_until(lambda: self.stored_results().count(want) >= sum(
                    1 for x in m.results if (x["hotel_id"], x["extension_id"], x["datetime"], x["result"],
                                             x["wake_uid"], x["wake_time"]) == want), 10, "a wake-up result stored")

        def room_request():
            e = rnd.choice(all_rooms + [FRONT_DESK, "3998"])
            body = {"hotel_id": hotel_for(e), "extension_id": spell(e)}
            kind = rnd.choices(["CHKI", "UPDATE", "MOVE", "CHKO", "COS", "DND", "WMSG", "WAKE"],
                               [10, 9, 10, 8, 6, 7, 5, 14])[0]
            body["action"] = kind
            route = {"CHKI": "checkin", "UPDATE": "update", "MOVE": "move", "CHKO": "checkout", "COS": "cos",
                     "DND": "dnd", "WMSG": "wmsg", "WAKE": "wakeup"}[kind]
            if kind in ("CHKI", "UPDATE"):
                for k in ["extension_name", "name", "surname", "language", "level", "arrival", "departure", "cos"]:
                    if kind == "CHKI" or rnd.random() < 0.3:
                        body[k] = rnd.choice(["1", "2", "3", "3", "4", ""]) if k == "cos" else text()
                if kind == "CHKI" and rnd.random() < 0.2 and m.room(e) and m.has_guest(m.room(e)):
                    # The PMS repeats a check-in whose answer it never got.
                    r = m.room(e)
                    body.update(name=r["guest_name"], surname=r["guest_surname"], cos=r["cos"])
            elif kind == "MOVE":
                r = m.room(e)
                same = [x for x in all_rooms if r and m.room(x)["hotel_id"] == r["hotel_id"]]
                dst = rnd.choice(same) if same and rnd.random() < 0.8 else rnd.choice(all_rooms + [FRONT_DESK, ""])
                body["destination_id"] = spell(dst) if rnd.random() < 0.9 else e
            elif kind == "COS":
                body["cos"] = rnd.choice(["1", "2", "3", "4", "", "1; reboot"])
            elif kind in ("DND", "WMSG"):
                if rnd.random() < 0.9:
                    body["active"] = rnd.random() < 0.5
            elif kind == "WAKE":
                uids = [w["wake_uid"] for w in m.wakes if canon(w["exten"]) == canon(e)]
                uid = rnd.choice(uids) if uids and rnd.random() < 0.6 else "u%d" % rnd.randrange(1000)
                if rnd.random() < 0.1:
                    uid = rnd.choice([uid.upper(), uid + " ", "x" * 70, "'; --"])
                soon = local_now(3600 * rnd.randrange(1, 72)).replace(second=0)
                body.update(wake_action=rnd.choice(["S", "S", "S", "C", "C", "X", "s", ""]), wake_uid=uid,
                            wake_time=rnd.choice([pms_time(soon)] * 6 + [
                                pms_time(local_now(-3600)), "2027/02/30T07:00:00", "07:30", ""]
                                + ([GAP] * 2 if GAP else [])))
            return route, body

        def expect(m, route, body, failing):
            handler = {"checkin": m.checkin, "update": m.checkin, "move": m.move, "checkout": m.checkout,
                       "cos": m.cos, "dnd": m.dnd, "wmsg": m.wmsg, "wakeup": m.wake}[route]
            word = {"checkin": "CHKI", "update": "UPDATE", "move": "MOVE", "checkout": "CHKO", "cos": "COS",
                    "dnd": "DND", "wmsg": "WMSG", "wakeup": "WAKE"}[route]
            norm = {k.lower(): v for k, v in body.items()}
            if norm.get("action") != word:
                return refused("Action error")
            try:
                handler(norm, failing)
            except Refused as e:
                return e
            return ok()

        def same_answer(got, want, what):
            if isinstance(want, Refused):
                self.assertEqual(got["code"], 400, what + ": expected refused with %r, got %r" % (want.message, got))
                if want.prefix:
                    self.assertTrue(got["message"].startswith(want.message), what + ": %r" % got)
                else:
                    self.assertEqual(got["message"], want.message, what)
            else:
                self.assertEqual(got, want, what)

        def do_room(route, body, raw=None):
            nonlocal m
            before = copy.deepcopy(m)
            m.script_log = []
            want = expect(m, route, body, failing)
            if isinstance(want, Refused):
                # A refused request changes nothing but what the scripts it ran have done.
                kept_log, kept_flags, kept_unsure = m.script_log, m.pbx, m.unsure
                m = before
                m.script_log, m.pbx, m.unsure = kept_log, kept_flags, kept_unsure
            t0 = local_now()
            status, text_ = client.post("/pbx/char-pmslink/" + route, raw if raw is not None else cased(body))
            t1 = local_now()
            what = "step %d %s %s failing=%s" % (steps, route, json.dumps(body, ensure_ascii=False)[:300], failing)
            self.assertEqual(status, 200, what + text_)
            same_answer(json.loads(text_), want, what)
            self.assertEqual(self.logged(), m.script_log, what + ": the scripts run")
            if any(a == RELOAD for a in m.script_log) and failing != "asterisk":
                self.sync_contexts(m)
            self.resolve_now(m, t0 - datetime.timedelta(seconds=1), t1 + datetime.timedelta(seconds=1))
            self.check_world(m, what)
            stats[route] = stats.get(route, 0) + 1

        def collect(hotel, mode):
            """mode: plain, confirm (with the poller's token), retry (a confirmed answer lost), cut."""
            nonlocal m
            body = {"action": "GET_SMDR", "hotel_id": hotel}
            poller = (canon(hotel), rnd.randrange(2))
            if mode in ("confirm", "retry"):
                body["batch"] = pollers.get(poller, "")
                if rnd.random() < 0.1:
                    body["batch"] = rnd.choice(["", "stale", "00000000-0000-4000-8000-000000000000"] +
                                               [o["token"] for o in m.out.values()])
            what = "step %d collection %s %s" % (steps, mode, json.dumps(body))
            try:
                key, _, _ = m.news(hotel)
            except Refused as e:
                status, text_ = client.post("/pbx/char-pmslink/getsmdr", body)
                same_answer(json.loads(text_), e, what)
                return
            m.script_log = []
            if mode == "cut":
                client.cut("/pbx/char-pmslink/getsmdr", body)
                # The answer never reached the PMS: nothing is marked, all of it comes again.
                time.sleep(0.3)
                self.check_world(m, what)
                self.assertEqual(self.logged(), [], what)
                stats["getsmdr-cut"] = stats.get("getsmdr-cut", 0) + 1
                return
            out = m.out.get(key)
            answer_token = None
            if "batch" in body:
                if out and body["batch"] == out["token"]:
                    m.settle(out["items"])
                    del m.out[key]
                    out = None
                elif out and out["records"]:
                    answer_token = out["token"]
                    want_records = out["records"]
                elif out:
                    del m.out[key]
                    out = None
            if answer_token is None:
                _, want_records, items = m.news(hotel)
            status, text_ = client.post("/pbx/char-pmslink/getsmdr", body)
            self.assertEqual(status, 200, what)
            got = json.loads(text_)
            if os.environ.get("VELMORA_TEST_TRACE"):
                print(what, "out", {k: (o["token"], len(o["records"])) for k, o in m.out.items()}, "->",
                      got.get("batch"), len(got["SMDR"]), [r["smdr_type"] for r in got["SMDR"]], file=sys.stderr)
            self.assertEqual(got.get("code"), 0, what + ": " + text_[:300])
            self.check_records(m, got["SMDR"], want_records, what)
            if "batch" in body:
                self.assertIn("batch", got, what)
                if answer_token is not None:
                    self.assertEqual(got["batch"], answer_token, what + ": the batch out keeps its token")
                else:
                    self.assertNotIn(got["batch"], [body["batch"], ""], what + ": a new batch, a new token")
                    m.out[key] = {"token": got["batch"], "records": got["SMDR"], "items": items}
                if mode == "confirm":
                    pollers[poller] = got["batch"]
            else:
                self.assertNotIn("batch", got, what)
                m.settle(items)
            self.check_world(m, what, settle_wait="batch" not in body)
            stats["getsmdr-" + mode] = stats.get("getsmdr-" + mode, 0) + 1

        def click():
            nonlocal m
            frm = rnd.choice(all_rooms + [FRONT_DESK, "3998", "31a", "", "3101 ", "9" * 40])
            to = rnd.choice(["0044%d" % rnd.randrange(10 ** 6), "+44%d" % rnd.randrange(10 ** 6), "0033123",
                             "00900123", "3102", "3201", "*72", "#31", "31 02", "+", "", "4" * 40, "+0044"])
            body = {"from": frm, "to": to}
            what = "step %d click-to-dial %s" % (steps, json.dumps(body))
            at = time.monotonic()
            try:
                context = m.click(body, at)
                limited = m.click_limited(frm, at)
            except Refused as e:
                context, limited, want = None, False, e
            status, text_ = client.post("/pbx/call", body)
            got = json.loads(text_)
            sent = self.originates()
            if context is None:
                same_answer(got, want, what)
                self.assertEqual(sent, [], what + ": a refused call is never originated")
                return
            if limited is None:
                limited = got.get("message") == "too many calls"
            if limited:
                same_answer(got, Refused("too many calls"), what)
                self.assertEqual(sent, [], what)
                return
            self.assertEqual(got["code"], 0, what + ": " + text_)
            m.clicks.append((at, frm))
            self.assertEqual(len(sent), 1, what)
            self.assertEqual((sent[0]["Channel"], sent[0]["Context"], sent[0]["Exten"]),
                             ("PJSIP/" + frm, context, to), what + ": the call has the room's rights, no more")
            stats["click"] = stats.get("click", 0) + 1

        def hostile_body():
            route = rnd.choice(["checkin", "dnd", "wakeup", "getsmdr", "move"])
            raw = rnd.choice([b"", b"{", b"[]", b"null", b'{"action":"DND","active":"yes"}',
                              b'{"action":"CHKI","hotel_id":"DayA","extension_id":"3101","name":"\xff\xfe"}',
                              b'{"action":"CHKI","extension_id":"3101","name":"\\ud800"}',
                              b'{"action":"DND","hotel_id":"DayA","extension_id":3101}',
                              b'\xef\xbb\xbf{"action":"lower"}', "{\"action\":\"chki\"}".encode(),
                              b'{"action":"MOVE","hotel_id":"DayA","extension_id":["3101"]}'])
            what = "step %d hostile %s %r" % (steps, route, raw)
            status, text_ = client.post("/pbx/char-pmslink/" + route, raw)
            self.assertEqual(status, 200, what)
            self.assertEqual(json.loads(text_)["code"], 400, what + ": " + text_)
            self.assertEqual(self.logged(), [], what)
            self.check_world(m, what)
            stats["hostile"] = stats.get("hostile", 0) + 1

        def concurrent_collectors():
            """Several pollers of one hotel, each spelling it its own way, at the same moment."""
            nonlocal m
            hotel = rnd.choice(list(HOTELS))
            spellings = [hotel, hotel.lower(), hotel + " ", hotel.upper()][:rnd.randrange(2, 5)]
            key, want_records, items = m.news(hotel)
            answers, errors = [], []

            def one(h):
                c = Client(self.v.port)
                try:
                    status, text_ = c.post("/pbx/char-pmslink/getsmdr", {"action": "GET_SMDR", "hotel_id": h})
                    answers.append(json.loads(text_))
                except Exception as e:  # noqa: BLE001
                    errors.append(e)
                finally:
                    c.close()
            threads = [threading.Thread(target=one, args=(h,)) for h in spellings]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            what = "step %d concurrent collectors %s" % (steps, spellings)
            self.assertEqual(errors, [], what)
            got = [r for a in answers for r in a["SMDR"]]
            self.check_records(m, got, want_records, what + " (all answers together)")
            m.settle(items)
            self.check_world(m, what, settle_wait=True)
            stats["concurrent-collectors"] = stats.get("concurrent-collectors", 0) + 1

        def racing_pair():
            """Two requests for one room (or the two rooms of a move) at the same moment: the outcome is
            one of the two orders, whole."""
            nonlocal m
            r1, b1 = room_request()
            r2, b2 = room_request()
            rooms = [canon(b1.get("extension_id", "")), canon(b1.get("destination_id", ""))]
            b2["extension_id"] = b1.get("destination_id") or b1["extension_id"] if rnd.random() < 0.5 else \
                b1["extension_id"]
            b2["hotel_id"] = b1["hotel_id"]
            if r1 == "wakeup" and r2 == "wakeup":
                return
            outcomes = []
            for order in ((r1, b1), (r2, b2)), ((r2, b2), (r1, b1)):
                mm = copy.deepcopy(m)
                answers, log = [], []
                for route, body in order:
                    before = copy.deepcopy(mm)
                    mm.script_log = []
                    want = expect(mm, route, body, failing)
                    if isinstance(want, Refused):
                        kept = (mm.script_log, mm.pbx, mm.unsure)
                        mm = before
                        mm.script_log, mm.pbx, mm.unsure = kept
                    answers.append(want)
                    log += mm.script_log
                if order[0][0] is not r1 or order[0][1] is not b1:
                    answers.reverse()
                outcomes.append((mm, answers, sorted(map(json.dumps, log))))
            got = [None, None]

            def one(i, route, body):
                c = Client(self.v.port)
                try:
                    got[i] = c.post("/pbx/char-pmslink/" + route, body)
                finally:
                    c.close()
            t0 = local_now()
            threads = [threading.Thread(target=one, args=(0, r1, b1)), threading.Thread(target=one, args=(1, r2, b2))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            t1 = local_now()
            what = "step %d race %s %s | %s %s failing=%s" % (steps, r1, json.dumps(b1), r2, json.dumps(b2), failing)
            log = sorted(map(json.dumps, self.logged()))
            answers = [json.loads(g[1]) for g in got]
            errors = []
            for mm, want, want_log in outcomes:
                try:
                    same_answer(answers[0], want[0], what)
                    same_answer(answers[1], want[1], what)
                    self.assertEqual(log, want_log, what)
                    self.resolve_now(mm, t0 - datetime.timedelta(seconds=1), t1 + datetime.timedelta(seconds=1))
                    self.check_world(mm, what)
                except AssertionError as e:
                    errors.append(str(e))
                    continue
                m = mm
                m.script_log = []
                self.sync_contexts(m)
                stats["race"] = stats.get("race", 0) + 1
                return
            self.fail("neither order explains the outcome:\n" + "\n".join(errors))
            del rooms

        def move_during_collection():
            """A move of two rooms while a collection of their hotel is being read: every record handed
            out is true of the rooms before or after the move, none twice, and a row is marked only
            once its present state was handed out."""
            nonlocal m
            hotel = rnd.choice(list(HOTELS))
            free = [e for e in HOTELS[hotel] if not m.has_guest(m.room(e))]
            taken = [e for e in HOTELS[hotel] if m.has_guest(m.room(e))]
            if not free or not taken:
                return
            body = {"action": "MOVE", "hotel_id": hotel, "extension_id": rnd.choice(taken),
                    "destination_id": rnd.choice(free)}
            _, pre, pre_items = m.news(hotel)
            before = copy.deepcopy(m)
            m.script_log = []
            want = expect(m, "move", body, failing)
            if isinstance(want, Refused):
                kept = (m.script_log, m.pbx, m.unsure)
                m = before
                m.script_log, m.pbx, m.unsure = kept
            got = {}

            def one(name, path, b):
                c = Client(self.v.port)
                try:
                    got[name] = json.loads(c.post(path, b)[1])
                finally:
                    c.close()
            t0 = local_now()
            threads = [threading.Thread(target=one, args=("move", "/pbx/char-pmslink/move", body)),
                       threading.Thread(target=one, args=("collect", "/pbx/char-pmslink/getsmdr",
                                                          {"action": "GET_SMDR", "hotel_id": hotel}))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            t1 = local_now()
            what = "step %d move %s during a collection failing=%s" % (steps, json.dumps(body), failing)
            same_answer(got["move"], want, what)
            self.assertEqual(self.logged(), m.script_log, what)
            self.resolve_now(m, t0 - datetime.timedelta(seconds=1), t1 + datetime.timedelta(seconds=1))
            _, post, post_items = m.news(hotel)
            records = got["collect"]["SMDR"]
            texts = [json.dumps(r, sort_keys=True, ensure_ascii=False) for r in records if r["smdr_type"] != "R"]
            known = {json.dumps(r, sort_keys=True, ensure_ascii=False) for r in pre + post if r["smdr_type"] != "R"}
            self.assertEqual(len(texts), len(set(texts)), what + ": a record twice in one answer")
            for t in texts:
                self.assertIn(t, known, what + ": a record true neither before nor after the move")
            handed = set(texts)
            # What the collection marked: exactly the rows whose present state it handed out.
            # A wake-up result it handed out is one a collection of this hotel could take: of its
            # rooms and hotel, and held by no batch still out. Identical results are told apart by
            # nothing else, so the one taken off must be a free one: taking its twin that a batch
            # out holds would leave the model one result off from Redis once that batch settles.
            def plain(rec):
                return json.dumps({k: v for k, v in rec.items() if k != "id"}, sort_keys=True, ensure_ascii=False)
            free = {}
            for rec, item in list(zip(pre, pre_items)) + list(zip(post, post_items)):
                if item[0] == "R":
                    free[item[1]] = plain(rec)
            for r in records:
                if r["smdr_type"] == "R":
                    mine = [n for n, text in sorted(free.items()) if text == plain(r)]
                    self.assertTrue(mine, what + ": a wake-up result nobody reported: %s" % r)
                    del free[mine[0]]
                    m.results = [x for x in m.results if x["n"] != mine[0]]
            _, now_news, items = m.news(hotel)
            for rec, item in zip(now_news, items):
                if rec["smdr_type"] != "R" and json.dumps(rec, sort_keys=True, ensure_ascii=False) in handed:
                    m.settle([item])
            self.check_world(m, what, settle_wait=True)
            m.script_log = []
            if not isinstance(want, Refused):
                self.sync_contexts(m)
            stats["move-during-collection"] = stats.get("move-during-collection", 0) + 1

        while time.monotonic() < deadline:
            steps += 1
            # A script fails now and then, and stays failing for a few requests.
            if rnd.random() < 0.15:
                for f in os.listdir(os.path.join(self.v.root, "fail")):
                    os.remove(os.path.join(self.v.root, "fail", f))
                failing = rnd.choice(SCRIPTS) if rnd.random() < 0.6 else ""
                if failing:
                    open(os.path.join(self.v.root, "fail", failing), "w").close()
            pbx_news()
            x = rnd.random()
            if x < 0.06 and last_room:
                # The PMS sends a request again: its answer was lost, the first attempt landed.
                do_room(*last_room)
            elif x < 0.55:
                last_room[:] = room_request()
                do_room(*last_room)
            elif x < 0.80:
                collect(rnd.choice(["DayA", "DayB", "daya", "DayB ", "DayC", "' OR 1=1 --"]),
                        rnd.choices(["plain", "confirm", "retry", "cut"], [4, 8, 2, 2])[0])
            elif x < 0.87:
                click()
            elif x < 0.90:
                hostile_body()
            elif x < 0.95:
                concurrent_collectors()
            elif x < 0.98:
                racing_pair()
            else:
                move_during_collection()
        # The end of the day: nothing fails, every poller confirms until nothing is left.
        for f in os.listdir(os.path.join(self.v.root, "fail")):
            os.remove(os.path.join(self.v.root, "fail", f))
        failing = ""
        for hotel in HOTELS:
            for _ in range(20):
                key = m.key_of(m.hotel_rooms(hotel))
                if m.out.get(key):
                    pollers[(canon(hotel), 0)] = m.out[key]["token"]
                collect(hotel, "confirm")
                if not m.out.get(key, {}).get("records") and not m.news(hotel)[1]:
                    break
            collect(hotel, "plain")
        leftover = d.rows("SELECT 'C', id FROM t_call_log WHERE smdr_status='0' AND (call_src LIKE '3%' OR "
                          "call_dest_num LIKE '3%')")
        self.assertEqual(leftover, [], "records never delivered")
        print("hotel day: %d steps %s" % (steps, json.dumps(stats, sort_keys=True)), file=sys.stderr)

    def check_records(self, m, got, want, what):
        """The records handed out are the model's news, each once; calls oldest first."""
        def strip(records):
            out = []
            for r in records:
                r = dict(r)
                if r["smdr_type"] == "R":
                    r.pop("id", None)
                out.append(json.dumps(r, sort_keys=True, ensure_ascii=False))
            return sorted(out)
        self.assertEqual(strip(got), strip(want), what + ": the records handed out")
        calls = [int(r["id"]) for r in got if r["smdr_type"] == "C"]
        if calls != sorted(calls) and "together" not in what:
            self.fail(what + ": calls not oldest first: %s" % calls)
        for r in got:
            self.assertTrue(r.get("id"), what + ": a record without id: %s" % r)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        pms_e2e.BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
