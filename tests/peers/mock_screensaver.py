#!/usr/bin/python3
"""A small org.freedesktop.ScreenSaver for the keep-awake tests, on the session bus.

Prints one JSON line per event on standard output, flushed at once:
  {"ready": true, "unique_name": ":1.4"}     once the name is owned
  {"call": "Inhibit", "args": ["Tandemdesk", "..."], "cookie": 7, "sender": ":1.5"}
  {"call": "UnInhibit", "args": [7], "known": true, "sender": ":1.5"}
  {"mark": 3}                                 after a call of org.tandemdesk.Test.Mark(3)
Each call is printed before its reply is sent, so a caller that has its reply has
already been recorded, and every call that reached the service before a Mark is printed
before that mark's line.

Options:
  --first-cookie N         the first cookie handed out (default 1000); then N+1, ...
  --reply-signature SIG    what Inhibit answers: "u" (default), "s" (the cookie as text)
                           or "" (nothing), for callers that must refuse a reply that is
                           not a cookie
UnInhibit with a cookie this instance did not hand out is answered with an error, as a
restarted service that forgot its cookies would. Ends on SIGTERM or when stdin closes.
"""
import argparse
import json
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.ScreenSaver"
PATH = "/org/freedesktop/ScreenSaver"
INTERFACE = "org.freedesktop.ScreenSaver"
TEST_INTERFACE = "org.tandemdesk.Test"


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def make_service(reply_signature):
    class ScreenSaver(dbus.service.Object):
        def __init__(self, bus, first_cookie):
            super().__init__(bus, PATH)
            self.next_cookie = first_cookie
            self.held = set()

        @dbus.service.method(INTERFACE, in_signature="ss", out_signature=reply_signature, sender_keyword="sender")
        def Inhibit(self, application, reason, sender=None):
            cookie = self.next_cookie
            self.next_cookie += 1
            self.held.add(cookie)
            emit({"call": "Inhibit", "args": [str(application), str(reason)], "cookie": cookie,
                  "sender": str(sender)})
            if reply_signature == "u":
                return dbus.UInt32(cookie)
            if reply_signature == "s":
                return str(cookie)
            return None

        @dbus.service.method(INTERFACE, in_signature="u", out_signature="", sender_keyword="sender")
        def UnInhibit(self, cookie, sender=None):
            known = int(cookie) in self.held
            emit({"call": "UnInhibit", "args": [int(cookie)], "known": known, "sender": str(sender)})
            if not known:
                raise dbus.exceptions.DBusException("no inhibition with this cookie",
                                                    name="org.freedesktop.DBus.Error.InvalidArgs")
            self.held.discard(int(cookie))

        @dbus.service.method(TEST_INTERFACE, in_signature="u", out_signature="")
        def Mark(self, n):
            emit({"mark": int(n)})

    return ScreenSaver


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--first-cookie", type=int, default=1000)
    parser.add_argument("--reply-signature", choices=["u", "s", ""], default="u")
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    service = make_service(args.reply_signature)(bus, args.first_cookie)

    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)

    def stdin_closed(_fd, _condition):
        loop.quit()
        return False

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN | GLib.IO_ERR, stdin_closed)
    emit({"ready": True, "unique_name": str(bus.get_unique_name())})
    loop.run()
    del service, name


if __name__ == "__main__":
    main()
