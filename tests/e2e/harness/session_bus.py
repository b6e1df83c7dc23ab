"""The session's D-Bus session bus (dbus-daemon), and method calls on it."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Iterable

import gi

from processes import Processes
from sandbox import scaled
from standin import WAIT

gi.require_version("Gio", "2.0")


class SessionBus:
    def __init__(self, processes: Processes, socket: Path):
        self.processes = processes
        self.socket = socket
        self.address: str | None = None
        self._address_pipe: int | None = None
        self._connection = None

    def start(self) -> None:
        """Starts the bus; ready() waits for it."""
        self._address_pipe, write = os.pipe()
        self.processes.spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                      f"--address=unix:path={self.socket}", f"--print-address={write}"],
                             pass_fds=(write,))
        os.close(write)

    def ready(self, deadline: float) -> None:
        """Waits for the bus and puts its address in the session's environment."""
        self.address = self.processes.read_line(self._address_pipe, "the session bus address", deadline)
        self.processes.env["DBUS_SESSION_BUS_ADDRESS"] = self.address

    def call(self, destination: str, path: str, interface: str, method: str, signature: str | None = None,
             args: Iterable = (), timeout: float = WAIT) -> Any:
        """A method call; the reply unpacked into Python values (signature is that of
        args, e.g. "(ss)")."""
        from gi.repository import Gio, GLib
        if self._connection is None:
            self._connection = Gio.DBusConnection.new_for_address_sync(
                self.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        parameters = GLib.Variant(signature, tuple(args)) if signature else None
        reply = self._connection.call_sync(destination, path, interface, method, parameters, None,
                                           Gio.DBusCallFlags.NONE, int(scaled(timeout) * 1000), None)
        return reply.unpack() if reply is not None else None

    def close(self) -> None:
        if self._connection is not None:
            self._connection.close_sync(None)
            self._connection = None
