#!/usr/bin/python3
"""Pastes copied files the way a file manager does, with nothing of the program's own code: it asks the
CLIPBOARD owner for its TARGETS, converts x-special/gnome-copied-files (else text/uri-list), taking the
answer whole or by INCR, turns the file:// lines into paths and copies each one (a file, or a folder with
all it holds) into the destination folder.

  clip_paste.py --display :N --into DIR [--timeout SECONDS] [--target gnome|uri]

Prints one JSON line and exits 0 when every path was copied:
  {"event":"pasted","target":"x-special/gnome-copied-files","paths":[...],"copied":[...]}
or exits 1 with
  {"event":"failed","reason":"..."}
--timeout bounds each wait for the owner (the whole INCR transfer included), 30 s by default: a promised
paste may wait for its files to come.
"""
import argparse
import array
import json
import os
import select
import shutil
import sys
import time
import urllib.parse

from Xlib import X, display as xdisplay  # python3-xlib

GNOME = "x-special/gnome-copied-files"
URI = "text/uri-list"


class Failed(Exception):
    pass


def next_event(d, window, deadline, wanted):
    """The next event of type `wanted` (SelectionNotify or PropertyNotify) for `window`; Failed at the
    deadline."""
    while True:
        while d.pending_events():
            e = d.next_event()
            if e.type != wanted:
                continue
            if wanted == X.SelectionNotify and e.requestor == window:
                return e
            if wanted == X.PropertyNotify and e.window == window:
                return e
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failed("the clipboard owner did not answer in time")
        select.select([d.fileno()], [], [], min(left, 0.1))


def convert(d, window, selection, target, prop, deadline):
    """The bytes of `target`, read whole or in INCR steps."""
    incr = d.intern_atom("INCR")
    window.convert_selection(selection, target, prop, X.CurrentTime)
    d.flush()
    e = next_event(d, window, deadline, X.SelectionNotify)
    if e.property == X.NONE:
        raise Failed(f"the owner refused {d.get_atom_name(target)}")
    reply = window.get_full_property(prop, X.AnyPropertyType, sizehint=1 << 20)
    if reply is None:
        raise Failed("the owner's answer is missing")
    if reply.property_type != incr:
        window.delete_property(prop)
        d.flush()
        return bytes(reply.value) if isinstance(reply.value, (bytes, bytearray)) else bytes(reply.value.tobytes())
    # INCR: deleting the property asks for the next chunk; an empty one ends it.
    window.delete_property(prop)
    d.flush()
    data = bytearray()
    while True:
        e = next_event(d, window, deadline, X.PropertyNotify)
        if e.atom != prop or e.state != X.PropertyNewValue:
            continue
        chunk = window.get_full_property(prop, X.AnyPropertyType, sizehint=1 << 20)
        window.delete_property(prop)
        d.flush()
        value = b"" if chunk is None else chunk.value
        if not isinstance(value, (bytes, bytearray)):
            value = value.tobytes()
        if not value:
            return bytes(data)
        data += value


def paths_from(target_name, payload):
    text = payload.decode("utf-8", errors="strict")
    lines = text.split("\n")
    if target_name == GNOME:
        if not lines or lines[0] not in ("copy", "cut"):
            raise Failed(f"not a file list: {text[:40]!r}")
        lines = lines[1:]
    paths = []
    for line in lines:
        line = line.strip("\r")
        if not line or line.startswith("#"):
            continue
        if not line.startswith("file://"):
            raise Failed(f"not a local file: {line[:60]!r}")
        rest = line[len("file://"):]
        if not rest.startswith("/"):  # file://host/path
            rest = rest[rest.index("/"):] if "/" in rest else "/"
        paths.append(urllib.parse.unquote_to_bytes(rest).decode("utf-8", errors="surrogateescape"))
    if not paths:
        raise Failed("the file list is empty")
    return paths


def copy_out(paths, into):
    copied = []
    os.makedirs(into, exist_ok=True)
    for p in paths:
        dest = os.path.join(into, os.path.basename(p.rstrip("/")))
        try:
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.copytree(p, dest, symlinks=True)
            else:
                shutil.copyfile(p, dest)
        except OSError as e:
            raise Failed(f"cannot copy {p}: {e.strerror or e}")
        copied.append(dest)
    return copied


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--display", required=True)
    parser.add_argument("--into", required=True)
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--target", choices=("gnome", "uri"))
    args = parser.parse_args()
    try:
        d = xdisplay.Display(args.display)
    except Exception as e:  # noqa: BLE001 - any connection failure is the answer
        print(json.dumps({"event": "failed", "reason": f"cannot open {args.display}: {e}"}), flush=True)
        return 1
    try:
        root = d.screen().root
        window = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, event_mask=X.PropertyChangeMask)
        selection = d.intern_atom("CLIPBOARD")
        prop = d.intern_atom("CLIP_PASTE")
        deadline = time.monotonic() + args.timeout
        targets_raw = convert(d, window, selection, d.intern_atom("TARGETS"), prop, deadline)
        atoms = array.array("I", targets_raw[: len(targets_raw) // 4 * 4])
        offered = {d.get_atom_name(a) for a in atoms if a}
        wanted = [GNOME, URI] if args.target is None else ([GNOME] if args.target == "gnome" else [URI])
        chosen = next((t for t in wanted if t in offered), None)
        if chosen is None:
            raise Failed(f"no file list among {sorted(offered)}")
        payload = convert(d, window, selection, d.intern_atom(chosen), prop, time.monotonic() + args.timeout)
        paths = paths_from(chosen, payload)
        copied = copy_out(paths, args.into)
    except Failed as e:
        print(json.dumps({"event": "failed", "reason": str(e)}), flush=True)
        return 1
    finally:
        d.close()
    print(json.dumps({"event": "pasted", "target": chosen, "paths": paths, "copied": copied}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
