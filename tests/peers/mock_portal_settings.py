#!/usr/bin/python3
"""A small desktop portal with only its Settings interface, on the session bus, for the theme tests.

Command line:
  mock_portal_settings.py [--scheme N] [--accent R,G,B] [--no-read-one] [--delay-ms N]
    --scheme N      org.freedesktop.appearance color-scheme: 0 no preference, 1 dark, 2 light
                    (default 0); "none" leaves the key out
    --accent R,G,B  accent-color as three doubles in 0..1 (default: the key is left out)
    --no-read-one   an older portal: ReadOne is unknown, only Read (whose answer is a variant
                    inside a variant) is there
    --delay-ms N    wait N ms before taking the name org.freedesktop.portal.Desktop
  Runs on the session bus of DBUS_SESSION_BUS_ADDRESS; ends on SIGTERM or when stdin closes.

It owns org.freedesktop.portal.Desktop at /org/freedesktop/portal/desktop with
org.freedesktop.portal.Settings: Read, ReadOne, ReadAll and the signal SettingChanged.

Output: one JSON line per event on stdout, flushed at once:
  {"ready": true, "unique_name": ":1.4"}     once the name is owned
  {"call": "ReadOne", "args": ["org.freedesktop.appearance", "color-scheme"]}  before each answer

Commands: one line each on stdin, each answered with one JSON line once the signal is sent:
  scheme N        sets color-scheme and emits SettingChanged: {"changed": "color-scheme", "value": N}
  accent R,G,B    sets accent-color and emits SettingChanged: {"changed": "accent-color", "value": [r, g, b]}
  other KEY N     emits SettingChanged for another key of the appearance namespace (a uint32)
  elsewhere KEY N emits SettingChanged for KEY in another namespace (org.gnome.desktop.interface)
"""
import argparse

import dbus
import dbus.mainloop.glib
import dbus.service

import mock_service
from mock_service import emit

BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
INTERFACE = "org.freedesktop.portal.Settings"
APPEARANCE = "org.freedesktop.appearance"
ELSEWHERE = "org.gnome.desktop.interface"



def scheme_value(n):
    return dbus.UInt32(n)


def accent_value(rgb):
    return dbus.Struct([dbus.Double(c) for c in rgb], signature="ddd")


def parse_accent(text):
    parts = [float(p) for p in text.split(",")]
    if len(parts) != 3:
        raise ValueError("an accent is three numbers")
    return parts


def make_service(read_one):
    class Settings(dbus.service.Object):
        def __init__(self, bus, values):
            super().__init__(bus, PATH)
            self.values = values  # key -> dbus value

        def lookup(self, namespace, key):
            if namespace != APPEARANCE or key not in self.values:
                raise dbus.exceptions.DBusException(f"requested setting {key} not found",
                                                    name="org.freedesktop.portal.Error.NotFound")
            return self.values[key]

        @dbus.service.method(INTERFACE, in_signature="ss", out_signature="v")
        def Read(self, namespace, key):
            emit({"call": "Read", "args": [str(namespace), str(key)]})
            # The old interface wraps the value in one more variant.
            value = self.lookup(str(namespace), str(key))
            return wrapped(value)

        if read_one:
            @dbus.service.method(INTERFACE, in_signature="ss", out_signature="v")
            def ReadOne(self, namespace, key):
                emit({"call": "ReadOne", "args": [str(namespace), str(key)]})
                return self.lookup(str(namespace), str(key))

        @dbus.service.method(INTERFACE, in_signature="as", out_signature="a{sa{sv}}")
        def ReadAll(self, namespaces):
            emit({"call": "ReadAll", "args": [str(n) for n in namespaces]})
            return {APPEARANCE: dbus.Dictionary(self.values, signature="sv")}

        @dbus.service.signal(INTERFACE, signature="ssv")
        def SettingChanged(self, namespace, key, value):
            pass

    return Settings


def wrapped(value):
    """`value` inside a variant inside the answer's variant (dbus-python counts the outer one as level 1)."""
    if isinstance(value, dbus.Struct):
        return dbus.Struct(value, signature=value.signature, variant_level=value.variant_level + 2)
    return value.__class__(value, variant_level=value.variant_level + 2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scheme", default="0")
    parser.add_argument("--accent", default=None)
    parser.add_argument("--no-read-one", action="store_true")
    parser.add_argument("--delay-ms", type=int, default=0)
    args = parser.parse_args()

    values = {}
    if args.scheme != "none":
        values["color-scheme"] = scheme_value(int(args.scheme))
    if args.accent is not None:
        values["accent-color"] = accent_value(parse_accent(args.accent))

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    state = {}

    def take_name():
        state["service"] = make_service(not args.no_read_one)(bus, values)
        state["name"] = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
        emit({"ready": True, "unique_name": str(bus.get_unique_name())})

    def command(line):
        service = state.get("service")
        if service is None:
            return {"error": "not ready"}
        word, _, rest = line.partition(" ")
        try:
            if word == "scheme":
                values["color-scheme"] = scheme_value(int(rest))
                service.SettingChanged(APPEARANCE, "color-scheme", values["color-scheme"])
                return {"changed": "color-scheme", "value": int(rest)}
            if word == "accent":
                rgb = parse_accent(rest)
                values["accent-color"] = accent_value(rgb)
                service.SettingChanged(APPEARANCE, "accent-color", values["accent-color"])
                return {"changed": "accent-color", "value": rgb}
            if word == "other":
                key, _, n = rest.partition(" ")
                service.SettingChanged(APPEARANCE, key, dbus.UInt32(int(n)))
                return {"changed": key, "value": int(n)}
            if word == "elsewhere":
                key, _, n = rest.partition(" ")
                service.SettingChanged(ELSEWHERE, key, dbus.UInt32(int(n)))
                return {"changed": f"{ELSEWHERE} {key}", "value": int(n)}
            return {"error": f"unknown command {word}"}
        except ValueError as e:
            return {"error": str(e)}

    mock_service.run(take_name, command, args.delay_ms)


if __name__ == "__main__":
    main()
