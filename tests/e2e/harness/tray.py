"""The session's tray: a StatusNotifierWatcher (sni-watcher) that logs the items
registering with it, and what tests ask of an item and its menu over D-Bus."""

from __future__ import annotations

import subprocess
from pathlib import Path
from typing import Any

from processes import HarnessError, Processes, read_json_lines, wait_for
from sandbox import HERE
from session_bus import SessionBus
from standin import WAIT


class TrayWatcher:
    def __init__(self, processes: Processes, bus: SessionBus, log: Path):
        self.processes = processes
        self.bus = bus
        self.log = log
        self._watcher = None

    def start(self) -> None:
        """Starts the watcher on the bus, which must be up; ready() waits for it."""
        self._watcher = self.processes.spawn("sni-watcher", [str(HERE / "sni-watcher"), str(self.log)],
                                             stdout=subprocess.PIPE)

    def ready(self, deadline: float) -> None:
        self.processes.read_line(self._watcher.stdout.fileno(), "the StatusNotifierWatcher", deadline,
                                 self._watcher)

    def tray_items(self) -> list[dict]:
        """Items the watcher saw: {"event": "registered"|"unregistered", "sender",
        "service", "path", "time"}."""
        return read_json_lines(self.log)

    def tray_item(self) -> dict | None:
        """The newest item still registered, or None."""
        current = None
        for entry in self.tray_items():
            if entry["event"] == "registered":
                current = entry
            elif current and (entry["service"], entry["path"]) == (current["service"], current["path"]):
                current = None
        return current

    def wait_for_tray_item(self, timeout: float = WAIT) -> dict:
        return wait_for("a tray item to register",
                        lambda: next((i for i in self.tray_items() if i["event"] == "registered"), None), timeout)

    def tray_property(self, name: str, item: dict | None = None) -> Any:
        """A property of the item (org.kde.StatusNotifierItem): Title, XAyatanaLabel, IconName, ..."""
        item = item or self._require_tray_item()
        return self.bus.call(item["service"], item["path"], "org.freedesktop.DBus.Properties", "Get", "(ss)",
                             ("org.kde.StatusNotifierItem", name))[0]

    def tray_menu(self, item: dict | None = None) -> list[dict]:
        """The item's menu entries in order (submenus flattened, with "depth"):
        {"id", "depth", "label", "enabled", "visible", "type", ...} as dbusmenu gives them."""
        item = item or self._require_tray_item()
        _, layout = self.bus.call(item["service"], item["path"] + "/Menu", "com.canonical.dbusmenu", "GetLayout",
                                  "(iias)", (0, -1, []))
        entries = []

        def walk(node, depth):
            entry_id, properties, children = node
            if depth:
                entries.append({"id": entry_id, "depth": depth, **properties})
            for child in children:
                walk(child, depth + 1)
        walk(layout, 0)
        return entries

    def click_tray_menu(self, label: str, item: dict | None = None) -> None:
        """Clicks the menu entry whose label is label (mnemonic underscores ignored)."""
        from gi.repository import GLib
        item = item or self._require_tray_item()
        entries = self.tray_menu(item)
        match = next((e for e in entries if e.get("label", "").replace("_", "") == label.replace("_", "")), None)
        if match is None:
            raise HarnessError(f"no tray menu entry {label!r}; the menu has {[e.get('label') for e in entries]}")
        self.bus.call(item["service"], item["path"] + "/Menu", "com.canonical.dbusmenu", "Event", "(isvu)",
                      (match["id"], "clicked", GLib.Variant("i", 0), 0))

    def _require_tray_item(self) -> dict:
        item = self.tray_item()
        if item is None:
            raise HarnessError(f"no tray item is registered; the watcher saw {self.tray_items()}")
        return item
