#!/usr/bin/python3
"""A small org.freedesktop.portal.InputCapture, with a fake EIS server, and a small
org.freedesktop.portal.ScreenCast, on the session bus.

Answers CreateSession, ConnectToEIS (one end of a socketpair), GetZones, SetPointerBarriers,
Enable, Disable and Release; the calls with a Request answer through Request.Response, sent
after the method's reply as the real portal does.

Prints one JSON line per event on standard output, flushed at once:
  {"ready": true, "unique_name": ":1.4"}         once the name is owned
  {"call": "SetPointerBarriers", "args": {...}}   each portal call, before its reply
  {"eis": "bind", "object": 2, "capabilities": 6} each request the client sends on EIS
  {"eis": "closed"}                               the client closed its end
  {"ack": 3}                                      after control command number 3 ran

Control: one JSON object per line on standard input, run in order, each acknowledged:
  {"op": "activated", "barrier_id": 2, "activation_id": 7, "cursor": [0, 540], "session": "other"}
      (every field optional; "session": "other" names a session that is not the client's)
  {"op": "deactivated"}   {"op": "zones_changed", "zones": [[w, h, x, y], ...]}
  {"op": "zones", "zones": [[1920, 1080, 0, 0]]}          what GetZones answers (zone_set counts up)
  {"op": "reject", "ids": [1]}                            failed_barriers of the next answers
  {"op": "fail", "method": "Enable", "mode": "error" | "response" | "wrong_type", "times": 1}
  {"op": "eis_silent"}    the fake EIS servers of later ConnectToEIS calls never start the handshake
  {"op": "eis", "send": [["seat", {"ei_pointer": 2, ...}, 20], ["device"], ["motion", 3.5, -2.0],
                         ["button", 272, 1], ["scroll", 0, 4.5], ["discrete", 0, 120],
                         ["key", 29, 1], ["frame"], ["ping"], ["keymap"], ["absolute", 5, 5],
                         ["disconnect", 1], ["raw", "hex bytes"], ["close"]]}
      on the newest EIS connection (the fake server answers the handshake by itself); a seat's
      optional third item is its id above the server's base (default 2, the seat of ["device"])
ScreenCast: the property AvailableSourceTypes (org.freedesktop.DBus.Properties), CreateSession,
SelectSources, Start, OpenPipeWireRemote, and Close of org.freedesktop.portal.Session on every
session object; all of them are journalled ({"call": "SelectSources", "args": {...}}, Close as
{"call": "Session.Close", "session": "/org/..."}). What it answers, by option or control command:
  --source-types N          AvailableSourceTypes (default 7)
  --start MODE              "answer" (default), "never" (no Response at all), "refuse" (response 1),
                            "fail" (response 2)
  --restore-token TOKEN     restore_token of the Start result (default none)
  --no-streams              a Start result without streams
  --node-id N               the stream's PipeWire node id (default 42)
  --pipewire-socket PATH    OpenPipeWireRemote connects to this socket (also the environment
                            variable TD_MOCK_PIPEWIRE_SOCKET); else it hands over one end of a
                            socketpair whose other end echoes what it reads
  {"op": "screencast", "source_types": 3, "start": "never", "restore_token": "t" | null,
   "streams": false, "node_id": 7, "pipewire_socket": "/run/..."}   (every field optional)
  {"op": "fail", "method": "ScreenCast.CreateSession" | "SelectSources" | "Start" |
   "OpenPipeWireRemote", "mode": "error" | "response" | "wrong_type" | "silent"}
      ("silent": the request is made but its Response never comes)
Ends on SIGTERM or when stdin closes.
"""
import argparse
import json
import os
import signal
import socket
import struct
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

from dbus_json import emit, plain

BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
INTERFACE = "org.freedesktop.portal.InputCapture"
REQUEST = "org.freedesktop.portal.Request"
SCREENCAST = "org.freedesktop.portal.ScreenCast"
SESSION = "org.freedesktop.portal.Session"
PROPERTIES = "org.freedesktop.DBus.Properties"

SERVER = 0xff00000000000000
CONNECTION, SEAT, DEVICE = SERVER + 1, SERVER + 2, SERVER + 3
SUB = {"ei_pointer": SERVER + 4, "ei_button": SERVER + 5, "ei_scroll": SERVER + 6, "ei_keyboard": SERVER + 7,
       "ei_pointer_absolute": SERVER + 8}



def pad(n):
    return (n + 3) & ~3


def ei_string(s):
    if s is None:
        return struct.pack("=I", 0)
    b = s.encode() + b"\0"
    return struct.pack("=I", len(b)) + b + b"\0" * (pad(len(b)) - len(b))


def ei_message(obj, opcode, args=b""):
    return struct.pack("=QII", obj, 16 + len(args), opcode) + args


class FakeEis:
    """The server end of one EIS socket."""

    def __init__(self, sock, greet=True):
        self.sock = sock
        self.buf = b""
        self.next_ping = SERVER + 0x100
        self.seats = set()
        self.watch = GLib.io_add_watch(sock.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, self.readable)
        if greet:
            self.send(ei_message(0, 0, struct.pack("=I", 1)))

    def send(self, data, fds=()):
        try:
            if fds:
                self.sock.sendmsg([data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("=%di" % len(fds), *fds))])
            else:
                self.sock.sendall(data)
        except OSError as e:
            emit({"eis": "send failed", "error": str(e)})

    def readable(self, _fd, _cond):
        try:
            data = self.sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            emit({"eis": "closed"})
            return False
        self.buf += data
        while len(self.buf) >= 16:
            obj, length, opcode = struct.unpack_from("=QII", self.buf)
            if length < 16 or len(self.buf) < length:
                break
            body, self.buf = self.buf[16:length], self.buf[length:]
            self.request(obj, opcode, body)
        return True

    def request(self, obj, opcode, body):
        if obj == 0:
            names = {0: "handshake_version", 1: "finish", 2: "context_type", 3: "name", 4: "interface_version"}
            record = {"eis": names.get(opcode, "handshake %d" % opcode)}
            if opcode in (0, 2):
                record["value"] = struct.unpack_from("=I", body)[0]
            elif opcode in (3, 4):
                n = struct.unpack_from("=I", body)[0]
                record["value"] = body[4:4 + n - 1].decode()
            emit(record)
            if opcode == 1:
                self.send(ei_message(0, 2, struct.pack("=IQI", 1, CONNECTION, 1)))
            return
        if obj in self.seats and opcode == 1:
            emit({"eis": "bind", "object": obj - SERVER, "capabilities": struct.unpack_from("=Q", body)[0]})
            return
        if obj >= SERVER + 0x100 and opcode == 0:
            emit({"eis": "pong", "object": obj - SERVER})
            return
        emit({"eis": "request", "object": obj - SERVER if obj >= SERVER else obj, "opcode": opcode})

    def script(self, steps):
        for step in steps:
            kind, args = step[0], step[1:]
            fds = ()
            if kind == "seat":
                caps = args[0] if args else {"ei_pointer": 2, "ei_button": 4, "ei_scroll": 8, "ei_keyboard": 16}
                seat = SERVER + args[1] if len(args) > 1 else SEAT
                self.seats.add(seat)
                data = ei_message(CONNECTION, 1, struct.pack("=QI", seat, 1))
                data += ei_message(seat, 1, ei_string("seat0"))
                for name, mask in caps.items():
                    data += ei_message(seat, 2, struct.pack("=Q", mask) + ei_string(name))
                data += ei_message(seat, 3)
            elif kind == "device":
                data = ei_message(SEAT, 4, struct.pack("=QI", DEVICE, 1))
                data += ei_message(DEVICE, 1, ei_string("virtual"))
                data += ei_message(DEVICE, 2, struct.pack("=I", 1))
                for name, obj in SUB.items():
                    data += ei_message(DEVICE, 5, struct.pack("=Q", obj) + ei_string(name) + struct.pack("=I", 1))
                data += ei_message(DEVICE, 6)
                data += ei_message(DEVICE, 7, struct.pack("=I", 2))
                data += ei_message(DEVICE, 9, struct.pack("=II", 3, 1))
            elif kind == "motion":
                data = ei_message(SUB["ei_pointer"], 1, struct.pack("=ff", *args))
            elif kind == "absolute":
                data = ei_message(SUB["ei_pointer_absolute"], 1, struct.pack("=ff", *args))
            elif kind == "button":
                data = ei_message(SUB["ei_button"], 1, struct.pack("=II", *args))
            elif kind == "scroll":
                data = ei_message(SUB["ei_scroll"], 1, struct.pack("=ff", *args))
            elif kind == "discrete":
                data = ei_message(SUB["ei_scroll"], 2, struct.pack("=ii", *args))
            elif kind == "stop":
                data = ei_message(SUB["ei_scroll"], 3, struct.pack("=III", 1, 1, 0))
            elif kind == "key":
                data = ei_message(SUB["ei_keyboard"], 2, struct.pack("=II", *args))
            elif kind == "modifiers":
                data = ei_message(SUB["ei_keyboard"], 3, struct.pack("=IIIII", 4, 1, 0, 0, 0))
            elif kind == "keymap":
                r, w = os.pipe()
                os.close(w)
                data = ei_message(SUB["ei_keyboard"], 1, struct.pack("=II", 1, 16))
                fds = (r,)
                self.send(data, fds)
                os.close(r)
                continue
            elif kind == "frame":
                data = ei_message(DEVICE, 11, struct.pack("=IQ", 5, 1000))
            elif kind == "ping":
                data = ei_message(CONNECTION, 3, struct.pack("=QI", self.next_ping, 1))
                self.next_ping += 1
            elif kind == "disconnect":
                data = ei_message(CONNECTION, 0, struct.pack("=II", 9, args[0] if args else 0) + ei_string(None))
            elif kind == "raw":
                data = bytes.fromhex(args[0])
            elif kind == "close":
                GLib.source_remove(self.watch)
                self.sock.close()
                continue
            else:
                raise ValueError("unknown EIS step %r" % kind)
            self.send(data, fds)


class Session(dbus.service.Object):
    """A portal session object; Close journals itself and takes the object off the bus."""

    def __init__(self, bus, path, on_close):
        super().__init__(bus, path)
        self.path = path
        self.on_close = on_close

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        emit({"call": "Session.Close", "session": self.path})
        self.remove_from_connection()
        self.on_close(self.path)


class ScreenCast(dbus.service.Object):
    """org.freedesktop.portal.ScreenCast. Its methods share names with InputCapture's, so they
    live in a class of their own: dbus-python looks a member up along the class hierarchy by
    name and interface."""

    def screencast_init(self, args):
        self.source_types = args.source_types
        self.start_mode = args.start
        self.restore_token = args.restore_token
        self.streams = not args.no_streams
        self.node_id = args.node_id
        self.pipewire_socket = args.pipewire_socket or os.environ.get("TD_MOCK_PIPEWIRE_SOCKET") or None
        self.cast_sessions = {}
        self.echoes = []

    def screencast_control(self, c):
        if "source_types" in c:
            self.source_types = int(c["source_types"])
        if "start" in c:
            self.start_mode = c["start"]
        if "restore_token" in c:
            self.restore_token = c["restore_token"]
        if "streams" in c:
            self.streams = bool(c["streams"])
        if "node_id" in c:
            self.node_id = int(c["node_id"])
        if "pipewire_socket" in c:
            self.pipewire_socket = c["pipewire_socket"]

    def known_session(self, session):
        if str(session) not in self.cast_sessions:
            raise dbus.exceptions.DBusException("no such session %s" % session,
                                                name="org.freedesktop.portal.Error.NotFound")

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        emit({"call": "Properties.Get", "args": {"interface": str(interface), "name": str(name)}})
        if str(interface) == SCREENCAST and str(name) == "AvailableSourceTypes":
            return dbus.UInt32(self.source_types, variant_level=1)
        if str(interface) == SCREENCAST and str(name) == "AvailableCursorModes":
            return dbus.UInt32(7, variant_level=1)
        if str(name) == "version":
            return dbus.UInt32(4, variant_level=1)
        raise dbus.exceptions.DBusException("no property %s.%s" % (interface, name),
                                            name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if str(interface) != SCREENCAST:
            return dbus.Dictionary({}, signature="sv")
        return dbus.Dictionary({"AvailableSourceTypes": dbus.UInt32(self.source_types),
                                "AvailableCursorModes": dbus.UInt32(7), "version": dbus.UInt32(4)}, signature="sv")

    @dbus.service.method(SCREENCAST, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        emit({"call": "ScreenCast.CreateSession", "args": {"options": plain(options)}})
        token = str(options.get("session_handle_token", "s"))
        handle = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
        if handle not in self.cast_sessions:
            self.cast_sessions[handle] = Session(self.bus, handle, self.cast_sessions.pop)
        # The published portal answers the handle as a string.
        results = {"session_handle": dbus.String(handle)}
        return self.answer(sender, str(options.get("handle_token", "t")), results, "ScreenCast.CreateSession")

    @dbus.service.method(SCREENCAST, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectSources(self, session, options, sender=None):
        emit({"call": "SelectSources", "args": {"session": str(session), "options": plain(options)}})
        self.known_session(session)
        return self.answer(sender, str(options.get("handle_token", "t")), {}, "SelectSources")

    @dbus.service.method(SCREENCAST, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        emit({"call": "Start", "args": {"session": str(session), "parent": str(parent), "options": plain(options)}})
        self.known_session(session)
        token = str(options.get("handle_token", "t"))
        if self.start_mode == "never":
            return dbus.ObjectPath("%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token))
        results = {}
        if self.streams:
            props = dbus.Dictionary({"source_type": dbus.UInt32(4),
                                     "size": dbus.Struct((dbus.Int32(1920), dbus.Int32(1080)), signature="ii")},
                                    signature="sv")
            results["streams"] = dbus.Array([dbus.Struct((dbus.UInt32(self.node_id), props), signature="ua{sv}")],
                                            signature="(ua{sv})")
        if self.restore_token is not None:
            results["restore_token"] = dbus.String(self.restore_token)
            results["persist_mode"] = dbus.UInt32(2)
        if self.start_mode in ("refuse", "fail"):
            self.failures["Start"] = ("refuse" if self.start_mode == "refuse" else "response", 1)
        return self.answer(sender, token, results, "Start")

    @dbus.service.method(SCREENCAST, in_signature="oa{sv}", out_signature="h")
    def OpenPipeWireRemote(self, session, options):
        emit({"call": "OpenPipeWireRemote", "args": {"session": str(session), "options": plain(options)}})
        self.plain_call("OpenPipeWireRemote")
        self.known_session(session)
        if self.pipewire_socket:
            theirs = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            theirs.connect(self.pipewire_socket)
        else:
            ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            self.echoes.append(ours)

            def echo(_fd, _cond, s=ours):
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    s.close()
                    self.echoes.remove(s)
                    return False
                s.sendall(data)
                return True

            GLib.io_add_watch(ours.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, echo)
        fd = dbus.types.UnixFd(theirs.fileno())
        theirs.close()
        return fd


class Portal(ScreenCast):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.bus = bus
        self.screencast_init(args)
        self.zones = [[1920, 1080, 0, 0]]
        self.zone_set = 1
        self.rejected = []
        self.failures = {}
        self.sessions = {}
        self.session = None
        self.eis = None
        self.silent = False

    # What the next call of `method` does instead of succeeding: None, "error", "response", "wrong_type",
    # "silent".
    def failure(self, method):
        entry = self.failures.get(method)
        if not entry:
            return None
        mode, times = entry
        if times <= 1:
            del self.failures[method]
        else:
            self.failures[method] = (mode, times - 1)
        return mode

    def answer(self, sender, token, results, method):
        path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
        mode = self.failure(method)
        if mode == "error":
            raise dbus.exceptions.DBusException("%s refused" % method, name="org.freedesktop.portal.Error.Failed")
        code = {"response": 2, "refuse": 1}.get(mode, 0)
        if mode == "wrong_type":
            results = dbus.Dictionary({k: dbus.String("x") for k in results}, signature="sv")

        if mode == "silent":
            return dbus.ObjectPath(path)

        def send():
            msg = dbus.lowlevel.SignalMessage(path, REQUEST, "Response")
            msg.append(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"), signature="ua{sv}")
            self.bus.send_message(msg)
            return False

        GLib.idle_add(send)
        return dbus.ObjectPath(path)

    def plain_call(self, method):
        if self.failure(method) == "error":
            raise dbus.exceptions.DBusException("%s refused" % method, name="org.freedesktop.portal.Error.Failed")

    @dbus.service.method(INTERFACE, in_signature="sa{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, parent, options, sender=None):
        emit({"call": "CreateSession", "args": {"parent": str(parent), "options": plain(options)}})
        token = str(options.get("session_handle_token", "s"))
        handle = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
        self.session = handle
        results = {"session_handle": dbus.ObjectPath(handle), "capabilities": dbus.UInt32(3)}
        return self.answer(sender, str(options.get("handle_token", "t")), results, "CreateSession")

    @dbus.service.method(INTERFACE, in_signature="oa{sv}", out_signature="h")
    def ConnectToEIS(self, session, options):
        emit({"call": "ConnectToEIS", "args": {"session": str(session), "options": plain(options)}})
        self.plain_call("ConnectToEIS")
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self.eis = FakeEis(ours, greet=not self.silent)
        fd = dbus.types.UnixFd(theirs.fileno())
        theirs.close()
        return fd

    @dbus.service.method(INTERFACE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def GetZones(self, session, options, sender=None):
        emit({"call": "GetZones", "args": {"session": str(session), "options": plain(options)}})
        zones = dbus.Array([dbus.Struct((dbus.UInt32(w), dbus.UInt32(h), dbus.Int32(x), dbus.Int32(y)), signature="uuii")
                            for w, h, x, y in self.zones], signature="(uuii)")
        results = {"zones": zones, "zone_set": dbus.UInt32(self.zone_set)}
        return self.answer(sender, str(options.get("handle_token", "t")), results, "GetZones")

    @dbus.service.method(INTERFACE, in_signature="oa{sv}aa{sv}u", out_signature="o", sender_keyword="sender")
    def SetPointerBarriers(self, session, options, barriers, zone_set, sender=None):
        emit({"call": "SetPointerBarriers", "args": {"session": str(session), "options": plain(options),
                                                     "barriers": plain(barriers), "zone_set": int(zone_set)}})
        results = {"failed_barriers": dbus.Array([dbus.UInt32(i) for i in self.rejected], signature="u")}
        return self.answer(sender, str(options.get("handle_token", "t")), results, "SetPointerBarriers")

    @dbus.service.method(INTERFACE, in_signature="oa{sv}", out_signature="")
    def Enable(self, session, options):
        emit({"call": "Enable", "args": {"session": str(session), "options": plain(options)}})
        self.plain_call("Enable")

    @dbus.service.method(INTERFACE, in_signature="oa{sv}", out_signature="")
    def Disable(self, session, options):
        emit({"call": "Disable", "args": {"session": str(session), "options": plain(options)}})
        self.plain_call("Disable")

    @dbus.service.method(INTERFACE, in_signature="oa{sv}", out_signature="")
    def Release(self, session, options):
        emit({"call": "Release", "args": {"session": str(session), "options": plain(options)}})
        self.plain_call("Release")

    @dbus.service.signal(INTERFACE, signature="oa{sv}")
    def Activated(self, session, options):
        pass

    @dbus.service.signal(INTERFACE, signature="oa{sv}")
    def Deactivated(self, session, options):
        pass

    @dbus.service.signal(INTERFACE, signature="oa{sv}")
    def ZonesChanged(self, session, options):
        pass

    def control(self, c):
        op = c["op"]
        session = dbus.ObjectPath(self.session or PATH + "/session/none/none")
        if c.get("session") == "other":
            session = dbus.ObjectPath(PATH + "/session/someone/else")
        if op == "activated":
            options = {}
            if "activation_id" in c:
                options["activation_id"] = dbus.UInt32(c["activation_id"])
            if "barrier_id" in c:
                options["barrier_id"] = dbus.UInt32(c["barrier_id"])
            if "cursor" in c:
                options["cursor_position"] = dbus.Struct((dbus.Double(c["cursor"][0]), dbus.Double(c["cursor"][1])),
                                                         signature="dd")
            self.Activated(session, dbus.Dictionary(options, signature="sv"))
        elif op == "deactivated":
            self.Deactivated(session, dbus.Dictionary({}, signature="sv"))
        elif op in ("zones", "zones_changed"):
            if "zones" in c:
                self.zones = c["zones"]
                self.zone_set += 1
            if op == "zones_changed":
                self.ZonesChanged(session, dbus.Dictionary({"zone_set": dbus.UInt32(self.zone_set)}, signature="sv"))
        elif op == "reject":
            self.rejected = c["ids"]
        elif op == "fail":
            self.failures[c["method"]] = (c.get("mode", "error"), c.get("times", 1))
        elif op == "eis_silent":
            self.silent = c.get("silent", True)
        elif op == "screencast":
            self.screencast_control(c)
        elif op == "eis":
            if self.eis is None:
                raise ValueError("no EIS connection yet")
            self.eis.script(c["send"])
        else:
            raise ValueError("unknown op %r" % op)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-types", type=int, default=7)
    parser.add_argument("--start", choices=["answer", "never", "refuse", "fail"], default="answer")
    parser.add_argument("--restore-token", default=None)
    parser.add_argument("--no-streams", action="store_true")
    parser.add_argument("--node-id", type=int, default=42)
    parser.add_argument("--pipewire-socket", default=None)
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    portal = Portal(bus, args)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    count = [0]
    pending = [b""]

    def stdin_ready(fd, condition):
        data = os.read(fd, 65536)
        if not data:
            loop.quit()
            return False
        pending[0] += data
        while b"\n" in pending[0]:
            line, pending[0] = pending[0].split(b"\n", 1)
            if not line.strip():
                continue
            count[0] += 1
            try:
                portal.control(json.loads(line))
                emit({"ack": count[0]})
            except Exception as e:  # a broken script must show in the test, not kill the mock
                emit({"ack": count[0], "error": str(e)})
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, stdin_ready)
    emit({"ready": True, "unique_name": str(bus.get_unique_name())})
    loop.run()
    del portal, name


if __name__ == "__main__":
    main()
