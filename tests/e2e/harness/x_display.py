"""The session's X display: Xvfb, the window manager (openbox), an optional
compositing manager (xcompmgr), and what tests ask about windows."""

from __future__ import annotations

import ctypes
import os
import re
from dataclasses import dataclass

from processes import HarnessError, Processes, poll, remaining, wait_for
from sandbox import scaled
from standin import WAIT


@dataclass
class Window:
    id: int
    title: str
    wm_class: tuple[str, ...]  # (instance, class)
    pid: int | None
    x: int
    y: int
    width: int
    height: int
    mapped: bool

    @property
    def hex_id(self) -> str:
        return hex(self.id)


class XDisplay:
    def __init__(self, processes: Processes, *, screen: str, window_manager: bool, compositor: bool):
        self.processes = processes
        self.screen = screen
        self.window_manager = window_manager
        self.compositor = compositor
        self.display: str | None = None
        self._compositor = None
        self._server = None
        self._number_pipe: int | None = None

    def start(self) -> None:
        """Starts the X server; ready() waits for it."""
        self._number_pipe, write = os.pipe()
        self._server = self.processes.spawn(
            "xvfb", ["Xvfb", "-displayfd", str(write), "-screen", "0", self.screen, "-nolisten", "tcp",
                     "-noreset", "-dpi", "96", "+extension", "RANDR"], pass_fds=(write,))
        os.close(write)

    def ready(self, deadline: float) -> None:
        """Waits for the X server, puts its DISPLAY in the session's environment and
        starts the window manager."""
        number = self.processes.read_line(self._number_pipe, "Xvfb's display number", deadline, self._server)
        self.display = f":{number}"
        self.processes.env["DISPLAY"] = self.display
        if self.window_manager:
            self.processes.spawn("openbox", ["openbox", "--sm-disable"])

    def managed(self, deadline: float) -> None:
        """Waits for the window manager, then starts the compositing manager if asked."""
        if self.window_manager:
            poll("openbox to manage the screen",
                 self.processes.alive(
                     lambda: "window id #" in self.processes.quiet(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"])),
                 remaining(deadline), interval=0.02)
        if self.compositor:
            self.start_compositor(remaining(deadline))

    # --- compositing ---------------------------------------------------------

    def composited(self) -> bool:
        """Whether a compositing manager owns the screen's _NET_WM_CM_S0
        selection, which is how GDK tells a composited screen."""
        xlib = ctypes.CDLL("libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XGetSelectionOwner.restype = ctypes.c_ulong
        xlib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        display = xlib.XOpenDisplay(self.display.encode())
        if not display:
            raise HarnessError(f"cannot open the display {self.display}")
        try:
            return xlib.XGetSelectionOwner(display, xlib.XInternAtom(display, b"_NET_WM_CM_S0", 0)) != 0
        finally:
            xlib.XCloseDisplay(display)

    def start_compositor(self, timeout: float | None = None) -> None:
        if self._compositor is not None:
            raise HarnessError("the compositing manager runs already")
        self._compositor = self.processes.spawn("xcompmgr", ["xcompmgr"])
        poll("the compositing manager to take the screen", self.processes.alive(self.composited),
             timeout if timeout is not None else scaled(WAIT), interval=0.02)

    def stop_compositor(self) -> None:
        if self._compositor is None:
            raise HarnessError("no compositing manager runs")
        process, self._compositor = self._compositor, None
        self.processes.end(process)
        poll("the compositing manager to leave the screen", lambda: not self.composited(), scaled(WAIT),
             interval=0.02)

    # --- windows -------------------------------------------------------------

    def xdotool(self, *args: str) -> str:
        return self.processes.run(["xdotool", *args]).stdout

    def find_windows(self, *, title: str | None = None, wm_class: str | None = None, pid: int | None = None,
                     only_visible: bool = True) -> list[Window]:
        """Client windows (those with a WM_CLASS) whose title and WM_CLASS instance or
        class match the regular expressions (re.search), and whose _NET_WM_PID is pid;
        all criteria together."""
        # One pass over the tree finds the few windows with a class; the window
        # manager's frames and the toolkits' helper windows have none.
        tree = self.processes.run(["xwininfo", "-root", "-tree"], check=False).stdout
        candidates = [int(m.group(1), 16) for m in
                      re.finditer(r'^\s*(0x[0-9a-f]+) .*: \("[^"]*" "[^"]*"\)\s+\d+x\d+', tree, re.M)]
        windows = []
        for window_id in candidates:
            info = self.window_info(window_id)
            if info is None or not info.wm_class or (only_visible and not info.mapped):
                continue
            if title is not None and not re.search(title, info.title):
                continue
            if wm_class is not None and not any(re.search(wm_class, name) for name in info.wm_class):
                continue
            if pid is not None and info.pid != pid:
                continue
            windows.append(info)
        return windows

    def wait_for_window(self, *, timeout: float = WAIT, **criteria) -> Window:
        found = wait_for(f"a window with {criteria}", lambda: self.find_windows(**criteria), timeout)
        return found[0]

    def window_info(self, window_id: int) -> Window | None:
        geometry = self.processes.run(["xwininfo", "-id", str(window_id)], check=False).stdout
        if not geometry:
            return None

        def number(label):
            match = re.search(rf"{label}:\s+(-?\d+)", geometry)
            return int(match.group(1)) if match else 0
        props = self.xprop(window_id, "WM_CLASS", "_NET_WM_PID", "_NET_WM_NAME", "WM_NAME")
        title_match = re.search(r'^_NET_WM_NAME\(UTF8_STRING\) = "(.*)"$', props, re.M) or \
            re.search(r'^WM_NAME\([A-Z_]+\) = "(.*)"$', props, re.M)
        class_match = re.search(r"WM_CLASS\(STRING\) = (.*)", props)
        pid_match = re.search(r"_NET_WM_PID\(CARDINAL\) = (\d+)", props)
        title = re.sub(r'\\(["\\])', r"\1", title_match.group(1)) if title_match else ""
        return Window(id=window_id, title=title,
                      wm_class=tuple(re.findall(r'"([^"]*)"', class_match.group(1))) if class_match else (),
                      pid=int(pid_match.group(1)) if pid_match else None,
                      x=number("Absolute upper-left X"), y=number("Absolute upper-left Y"),
                      width=number("Width"), height=number("Height"),
                      mapped="IsViewable" in geometry)

    def xprop(self, window: Window | int | str, *properties: str) -> str:
        """xprop's text for a window (or "root")."""
        target = ["-root"] if window == "root" else ["-id", str(window.id if isinstance(window, Window) else window)]
        return self.processes.run(["xprop", *target, *properties], check=False).stdout
