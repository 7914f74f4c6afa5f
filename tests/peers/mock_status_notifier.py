#!/usr/bin/python3
"""A small status-notifier watcher and host on the session bus, for the tray tests.

Command line:
  mock_status_notifier.py [--delay-ms N] [--no-host]
    --delay-ms N   wait N ms before taking the name org.kde.StatusNotifierWatcher
    --no-host      answer IsStatusNotifierHostRegistered with false (a watcher without a host)
  Runs on the session bus of DBUS_SESSION_BUS_ADDRESS; ends on SIGTERM or when stdin closes.

It owns org.kde.StatusNotifierWatcher at /StatusNotifierWatcher, accepts
RegisterStatusNotifierItem and reads the item's menu through com.canonical.dbusmenu.

Output: one JSON line per event on stdout, flushed at once:
  {"ready": true, "unique_name": ":1.4"}          once the name is owned
  {"registered": "org.kde.StatusNotifierItem-12-1", "sender": ":1.5"}
  {"unregistered": "org.kde.StatusNotifierItem-12-1"}   its owner left the bus
  {"layout_updated": true}                         the item's menu said its layout changed

Commands: one line each on stdin; each answers with one JSON line:
  menu            {"menu": [{"id": 1, "label": "Open Tandemdesk", "enabled": true, "visible": true}, ...],
                   "tooltip": "Tandemdesk — Ready", "title": "...", "status": "Active"}
                  of the last registered item (entries in display order, separators left out)
  click LABEL     sends Event(id, "clicked") for the entry whose label is LABEL:
                  {"clicked": LABEL, "id": 3}, or {"error": "no entry", "label": LABEL}
  activate        calls the item's Activate(0, 0): {"activated": true}
  items           {"items": [...]} as RegisteredStatusNotifierItems lists them
  Errors of the item are answered as {"error": "..."}.
"""
import argparse
import time

import dbus
import dbus.mainloop.glib
import dbus.service

import mock_service
from mock_service import emit

BUS_NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
INTERFACE = "org.kde.StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"

# dbus-python lists no properties in its introspection, and Qt reads the watcher's
# properties through an introspected interface: so the XML is written out here.
INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg direction="out" type="s"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="out" type="v"/></method>
    <method name="GetAll"><arg direction="in" type="s"/><arg direction="out" type="a{sv}"/></method>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg direction="in" type="s" name="service"/></method>
    <method name="RegisterStatusNotifierHost"><arg direction="in" type="s" name="service"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""



def plain(value):
    """dbus-python values as JSON-able Python values."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    return value


def menu_entries(layout):
    """The entries under the root of a GetLayout answer, in order, separators left out."""
    _root_id, _root_props, children = layout
    entries = []
    for child in children:
        child_id, props, _grandchildren = child
        if str(props.get("type", "standard")) == "separator":
            continue
        entries.append({
            "id": int(child_id),
            "label": str(props.get("label", "")),
            "enabled": bool(props.get("enabled", True)),
            "visible": bool(props.get("visible", True)),
        })
    return entries


class Watcher(dbus.service.Object):
    def __init__(self, bus, host_registered):
        super().__init__(bus, PATH)
        self.bus = bus
        self.host_registered = host_registered
        self.items = []  # (registered text, bus name, object path, owner's unique name)
        self.watches = {}

    @dbus.service.method("org.freedesktop.DBus.Introspectable", in_signature="", out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    def _properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([item[0] for item in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(self.host_registered),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        props = self._properties()
        if interface != INTERFACE or name not in props:
            raise dbus.exceptions.DBusException(f"no property {name}",
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return props[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._properties() if interface == INTERFACE else {}

    @dbus.service.method(INTERFACE, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        service, sender = str(service), str(sender)
        # An item names either its bus name or only its object path (then the sender is the service).
        if service.startswith("/"):
            text, bus_name, path = f"{sender}{service}", sender, service
        else:
            text, bus_name, path = service, service, "/StatusNotifierItem"
        self.items = [i for i in self.items if i[0] != text]
        self.items.append((text, bus_name, path, sender))
        emit({"registered": service, "sender": sender})
        self.StatusNotifierItemRegistered(text)
        if sender not in self.watches:
            self.watches[sender] = self.bus.watch_name_owner(sender, lambda new, o=sender: self._owner_changed(o, new))

    def _owner_changed(self, owner, new_owner):
        if new_owner:
            return
        for item in [i for i in self.items if i[3] == owner]:
            self.items.remove(item)
            emit({"unregistered": item[0]})
            self.StatusNotifierItemUnregistered(item[0])
        watch = self.watches.pop(owner, None)
        if watch is not None:
            watch.cancel()

    @dbus.service.method(INTERFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, _service):
        pass

    @dbus.service.signal(INTERFACE, signature="s")
    def StatusNotifierItemRegistered(self, _service):
        pass

    @dbus.service.signal(INTERFACE, signature="s")
    def StatusNotifierItemUnregistered(self, _service):
        pass

    # The test side: commands from stdin.

    def last_item(self):
        if not self.items:
            raise RuntimeError("no item registered")
        _text, bus_name, path, _owner = self.items[-1]
        return self.bus.get_object(bus_name, path, introspect=False)

    def item_property(self, item, name):
        return item.Get(ITEM_INTERFACE, name, dbus_interface=PROPERTIES)

    def menu_object(self):
        item = self.last_item()
        menu_path = str(self.item_property(item, "Menu"))
        bus_name = self.items[-1][1]
        return self.bus.get_object(bus_name, menu_path, introspect=False)

    def read_menu(self):
        item = self.last_item()
        menu = self.menu_object()
        menu.AboutToShow(dbus.Int32(0), dbus_interface=MENU_INTERFACE)
        _revision, layout = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"),
                                           dbus_interface=MENU_INTERFACE)
        tooltip = plain(self.item_property(item, "ToolTip"))
        return {
            "menu": menu_entries(layout),
            "tooltip": tooltip[2] if len(tooltip) > 2 else "",
            "title": plain(self.item_property(item, "Title")),
            "status": plain(self.item_property(item, "Status")),
        }

    def click(self, label):
        for entry in self.read_menu()["menu"]:
            if entry["label"] == label:
                self.menu_object().Event(dbus.Int32(entry["id"]), "clicked", dbus.Int32(0, variant_level=1),
                                         dbus.UInt32(int(time.time())), dbus_interface=MENU_INTERFACE)
                return {"clicked": label, "id": entry["id"]}
        return {"error": "no entry", "label": label}

    def command(self, line):
        word, _, rest = line.partition(" ")
        try:
            if word == "menu":
                return self.read_menu()
            if word == "click":
                return self.click(rest)
            if word == "activate":
                self.last_item().Activate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM_INTERFACE)
                return {"activated": True}
            if word == "items":
                return {"items": [item[0] for item in self.items]}
            return {"error": f"unknown command {word}"}
        except (dbus.exceptions.DBusException, RuntimeError) as e:
            return {"error": str(e)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--no-host", action="store_true")
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    state = {}

    def take_name():
        watcher = Watcher(bus, host_registered=not args.no_host)
        state["watcher"] = watcher
        state["name"] = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
        bus.add_signal_receiver(lambda *_a: emit({"layout_updated": True}), signal_name="LayoutUpdated",
                                dbus_interface=MENU_INTERFACE)
        emit({"ready": True, "unique_name": str(bus.get_unique_name())})

    def command(line):
        watcher = state.get("watcher")
        return watcher.command(line) if watcher else {"error": "not ready"}

    mock_service.run(take_name, command, args.delay_ms)


if __name__ == "__main__":
    main()
