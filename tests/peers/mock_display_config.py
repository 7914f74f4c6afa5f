#!/usr/bin/python3
"""A small org.gnome.Mutter.DisplayConfig on the session bus: GetCurrentState answers a layout
given as JSON, ApplyMonitorsConfig is journalled and moves the logical monitors it names.

  mock_display_config.py --state '<json>'

The state:
  {"serial": 7,
   "monitors": [{"spec": ["DP-1", "GSM", "LG", "001"],
                 "modes": [{"id": "2560x1440@60", "width": 2560, "height": 1440, "current": true}]}],
   "logical": [{"x": 0, "y": 0, "scale": 2.0, "transform": 0, "primary": true,
                "monitors": [["DP-1", "GSM", "LG", "001"]]}],
   "virtual": {"monitor": {...as above...}, "logical": {...as above...}},
   "virtual_from": 3,        the query from which on the virtual monitor is in the answer (default 1)
   "refuse": false,          ApplyMonitorsConfig fails
   "hang": false}            GetCurrentState is never answered
A mode's "current" is sent as the "is-current" property with the JSON value's type (true, or
"yes" for a text); a mode without it has no such property.

Prints one JSON line per event on standard output, flushed at once:
  {"ready": true, "unique_name": ":1.4"}
  {"call": "GetCurrentState", "n": 1}
  {"call": "ApplyMonitorsConfig", "args": {"serial": 7, "method": 1, "logical": [...], "properties": {}}}
Ends on SIGTERM or when stdin closes.
"""
import argparse
import json
import os
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

from dbus_json import emit, plain

BUS_NAME = "org.gnome.Mutter.DisplayConfig"
PATH = "/org/gnome/Mutter/DisplayConfig"
INTERFACE = "org.gnome.Mutter.DisplayConfig"



def spec(s):
    return dbus.Struct([dbus.String(x) for x in s], signature="ssss")


def json_variant(v):
    if isinstance(v, bool):
        return dbus.Boolean(v)
    if isinstance(v, int):
        return dbus.Int32(v)
    return dbus.String(str(v))


def monitor(m):
    modes = []
    for mode in m.get("modes", []):
        props = {}
        if "current" in mode:
            props["is-current"] = json_variant(mode["current"])
        modes.append(dbus.Struct((dbus.String(mode["id"]), dbus.Int32(mode["width"]), dbus.Int32(mode["height"]),
                                  dbus.Double(mode.get("refresh", 60.0)), dbus.Double(mode.get("preferred_scale", 1.0)),
                                  dbus.Array([dbus.Double(1.0), dbus.Double(2.0)], signature="d"),
                                  dbus.Dictionary(props, signature="sv")), signature="siiddada{sv}"))
    return dbus.Struct((spec(m["spec"]), dbus.Array(modes, signature="(siiddada{sv})"),
                        dbus.Dictionary({}, signature="sv")), signature="(ssss)a(siiddada{sv})a{sv}")


def logical(lm):
    return dbus.Struct((dbus.Int32(lm["x"]), dbus.Int32(lm["y"]), dbus.Double(lm.get("scale", 1.0)),
                        dbus.UInt32(lm.get("transform", 0)), dbus.Boolean(lm.get("primary", False)),
                        dbus.Array([spec(s) for s in lm["monitors"]], signature="(ssss)"),
                        dbus.Dictionary({}, signature="sv")), signature="iiduba(ssss)a{sv}")


class DisplayConfig(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, PATH)
        self.state = state
        self.queries = 0
        self.unanswered = []

    def layout(self):
        monitors = list(self.state.get("monitors", []))
        logicals = list(self.state.get("logical", []))
        virtual = self.state.get("virtual")
        if virtual and self.queries >= self.state.get("virtual_from", 1):
            monitors.append(virtual["monitor"])
            logicals.append(virtual["logical"])
        return monitors, logicals

    @dbus.service.method(INTERFACE, in_signature="", out_signature="ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}",
                         async_callbacks=("reply", "error"))
    def GetCurrentState(self, reply, error):
        self.queries += 1
        emit({"call": "GetCurrentState", "n": self.queries})
        if self.state.get("hang"):
            self.unanswered.append((reply, error))
            return
        monitors, logicals = self.layout()
        reply(dbus.UInt32(self.state.get("serial", 1)),
              dbus.Array([monitor(m) for m in monitors], signature="((ssss)a(siiddada{sv})a{sv})"),
              dbus.Array([logical(lm) for lm in logicals], signature="(iiduba(ssss)a{sv})"),
              dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(INTERFACE, in_signature="uua(iiduba(ssa{sv}))a{sv}", out_signature="")
    def ApplyMonitorsConfig(self, serial, method, logicals, properties):
        emit({"call": "ApplyMonitorsConfig", "args": {"serial": int(serial), "method": int(method),
                                                      "logical": plain(logicals), "properties": plain(properties)}})
        if self.state.get("refuse"):
            raise dbus.exceptions.DBusException("the configuration changed",
                                                name="org.freedesktop.DBus.Error.AccessDenied")
        # The layout takes the new positions, matched by the first connector of each entry.
        _, current = self.layout()
        for entry in logicals:
            connector = str(entry[5][0][0]) if entry[5] else None
            for lm in current:
                if lm["monitors"] and lm["monitors"][0][0] == connector:
                    lm["x"], lm["y"] = int(entry[0]), int(entry[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", default="{}")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    config = DisplayConfig(bus, json.loads(args.state))
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)

    def stdin_ready(fd, _condition):
        if not os.read(fd, 65536):
            loop.quit()
            return False
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, stdin_ready)
    emit({"ready": True, "unique_name": str(bus.get_unique_name())})
    loop.run()
    del config, name


if __name__ == "__main__":
    main()
