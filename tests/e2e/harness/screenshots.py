"""Screenshots of the session's display, numbered in the order taken, in the
artifacts folder."""

from __future__ import annotations

import re
from pathlib import Path

from processes import Processes
from x_display import Window


class Screenshots:
    def __init__(self, processes: Processes):
        self.processes = processes
        self._taken = 0

    def take(self, name: str = "screen", window: Window | int | None = None) -> Path:
        """A PNG of the whole screen, or of one window."""
        self._taken += 1
        safe = re.sub(r"[^A-Za-z0-9._-]+", "-", name).strip("-") or "screen"
        path = self.processes.artifacts / f"{self.processes.name}-{self._taken:02d}-{safe}.png"
        target = "root" if window is None else hex(window.id if isinstance(window, Window) else window)
        self.processes.run(["import", "-silent", "-window", target, str(path)])
        return path
