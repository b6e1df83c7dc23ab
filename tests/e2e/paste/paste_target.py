#!/usr/bin/python3
"""Another application for the paste tests.

    paste_target.py [--text TEXT | --big-text BYTES | --image PNG]   a window "Paste target" with one
        text view that holds the focus; copies TEXT or the image first. Prints one
        JSON line per event: {"kind": "ready"}, {"kind": "text", "text": ...} when
        the view changes, {"kind": "targets-at-paste", "targets": [...]} as the
        clipboard's owner answers while a paste is under way.
    paste_target.py --read-targets | --read-text | --read-text-digest | --read-image OUT
        prints what the clipboard offers now (JSON; the text's SHA-256 and length),
        or writes its image/png bytes."""

import hashlib
import json
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkPixbuf, Gtk  # noqa: E402


def say(kind, **values):
    print(json.dumps(dict(kind=kind, **values)), flush=True)


def big_text(size: int) -> str:
    line = "0123456789 the quick brown fox jumps over the lazy dog\n"
    return (line * (size // len(line) + 1))[:size]


def read(clipboard, what, out=None):
    if what == "--read-targets":
        found, atoms = clipboard.wait_for_targets()
        print(json.dumps(sorted(a.name() for a in atoms) if found else []))
    elif what == "--read-text":
        print(json.dumps(clipboard.wait_for_text()))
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

    if sys.argv[1:2] == ["--text"]:
        clipboard.set_text(sys.argv[2], -1)
    elif sys.argv[1:2] == ["--big-text"]:
        clipboard.set_text(big_text(int(sys.argv[2])), -1)
    elif sys.argv[1:2] == ["--image"]:
        clipboard.set_image(GdkPixbuf.Pixbuf.new_from_file(sys.argv[2]))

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
