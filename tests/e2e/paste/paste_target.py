#!/usr/bin/python3
"""Another application for the paste tests.

    paste_target.py [--text TEXT | --big-text BYTES | --image PNG | --image-size WxH]   a window
        "Paste target" with one text view that holds the focus; copies TEXT, the image or a
        made-up picture of that size first. Prints one
        JSON line per event: {"kind": "ready"}, {"kind": "text", "text": ...} when
        the view changes, {"kind": "targets-at-paste", "targets": [...]} as the
        clipboard's owner answers while a paste is under way.
    paste_target.py --own TARGET=VALUE... [--slow TARGET]   owns the clipboard with these
        targets, no window; the slow target is answered only after a minute. Prints
        {"kind": "ready"}, then {"kind": "asked", "target": ...} for each request.
    paste_target.py --read-targets | --read-text | --read-text-digest | --read-image OUT |
                    --read-target TARGET
        prints what the clipboard offers now (JSON; the text's SHA-256 and length; one
        target's data as text), or writes its image/png bytes."""

import hashlib
import json
import os
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkPixbuf, GLib, Gtk  # noqa: E402


def say(kind, **values):
    print(json.dumps(dict(kind=kind, **values)), flush=True)


def big_text(size: int) -> str:
    line = "0123456789 the quick brown fox jumps over the lazy dog\n"
    return (line * (size // len(line) + 1))[:size]


def picture(size: str) -> GdkPixbuf.Pixbuf:
    """A picture of one random row over and over: its PNG is quick to write even
    on a busy machine, its other formats as large as any picture's."""
    width, height = (int(n) for n in size.split("x"))
    row_bytes = width * 3
    return GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(os.urandom(row_bytes) * height),
                                           GdkPixbuf.Colorspace.RGB, False, 8, width, height, row_bytes)


def own(specs):
    """Owns the clipboard through a widget, as password managers and other
    toolkits' programs do, with exactly the targets given."""
    offered, slow = {}, set()
    args = iter(specs)
    for arg in args:
        if arg == "--slow":
            slow.add(next(args))
        else:
            name, _, value = arg.rpartition("=")
            offered[name] = value.encode()
    widget = Gtk.Invisible()
    widget.realize()
    if not Gtk.selection_owner_set(widget, Gdk.SELECTION_CLIPBOARD, Gdk.CURRENT_TIME):
        sys.exit("could not own the clipboard")
    for name in offered:
        Gtk.selection_add_target(widget, Gdk.SELECTION_CLIPBOARD, Gdk.Atom.intern(name, False), 0)

    def on_get(_widget, data, _info, _time):
        name = data.get_target().name()
        say("asked", target=name)
        if name in slow:
            time.sleep(60)
        data.set(data.get_target(), 8, offered[name])
    widget.connect("selection-get", on_get)
    widget.connect("selection-clear-event", lambda *_: say("cleared") or False)
    say("ready")
    Gtk.main()


def read(clipboard, what, out=None):
    if what == "--read-targets":
        found, atoms = clipboard.wait_for_targets()
        print(json.dumps(sorted(a.name() for a in atoms) if found else []))
    elif what == "--read-text":
        print(json.dumps(clipboard.wait_for_text()))
    elif what == "--read-target":
        data = clipboard.wait_for_contents(Gdk.Atom.intern(out, False))
        print(json.dumps(None if data is None or data.get_length() < 0 else data.get_data().decode("latin-1")))
    elif what == "--read-text-digest":
        text = (clipboard.wait_for_text() or "").encode()
        print(json.dumps([hashlib.sha256(text).hexdigest(), len(text)]))
    else:
        data = clipboard.wait_for_contents(Gdk.Atom.intern("image/png", False))
        if data is None or data.get_length() < 0:
            sys.exit("no image/png on the clipboard")
        with open(out, "wb") as f:
            f.write(data.get_data())


def main():
    Gtk.init(sys.argv)
    clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
    if sys.argv[1:2] and sys.argv[1].startswith("--read-"):
        read(clipboard, sys.argv[1], *sys.argv[2:3])
        return
    if sys.argv[1:2] == ["--own"]:
        own(sys.argv[2:])
        return

    if sys.argv[1:2] == ["--text"]:
        clipboard.set_text(sys.argv[2], -1)
    elif sys.argv[1:2] == ["--big-text"]:
        clipboard.set_text(big_text(int(sys.argv[2])), -1)
    elif sys.argv[1:2] == ["--image"]:
        clipboard.set_image(GdkPixbuf.Pixbuf.new_from_file(sys.argv[2]))
    elif sys.argv[1:2] == ["--image-size"]:
        clipboard.set_image(picture(sys.argv[2]))

    window = Gtk.Window(title="Paste target")
    window.set_default_size(400, 200)
    view = Gtk.TextView()
    window.add(view)
    buffer = view.get_buffer()
    buffer.connect("changed", lambda b: say("text", text=b.get_text(b.get_start_iter(), b.get_end_iter(), True)))

    def on_paste(_view):
        clipboard.request_targets(lambda _c, atoms, *_a: say("targets-at-paste",
                                                            targets=sorted(a.name() for a in atoms or [])))
    view.connect("paste-clipboard", on_paste)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    view.grab_focus()
    say("ready")
    Gtk.main()


if __name__ == "__main__":
    main()
