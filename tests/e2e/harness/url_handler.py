"""The session's default URL handler: a desktop entry for url-recorder, which
writes each URL it is asked to open to a log."""

from __future__ import annotations

import re
from pathlib import Path
from typing import Iterable

from processes import HarnessError, read_json_lines, wait_for
from sandbox import HERE
from standin import WAIT

URL_HANDLER_ID = "velmora-e2e-url-recorder.desktop"


class UrlHandler:
    def __init__(self, schemes: Iterable[str], log: Path):
        self.schemes = list(schemes)
        self.log = log

    def install(self, data_home: Path, config_home: Path) -> None:
        """Makes it the default handler of its schemes."""
        self.log.touch()

        def quoted(arg: str) -> str:
            # The Exec line's own quoting, then the desktop file's escaping of backslashes.
            if not arg.isprintable():
                raise HarnessError(f"cannot put {arg!r} in a desktop file's Exec line")
            inner = re.sub(r'(["`$\\])', r"\\\1", arg).replace("%", "%%")
            return '"' + inner.replace("\\", "\\\\") + '"'
        types = [f"x-scheme-handler/{scheme}" for scheme in self.schemes]
        entry = (f"[Desktop Entry]\nType=Application\nName=Velmora e2e URL recorder\nNoDisplay=true\n"
                 f"Exec={quoted(str(HERE / 'url-recorder'))} {quoted(str(self.log))} %u\n"
                 f"MimeType={''.join(t + ';' for t in types)}\n")
        (data_home / "applications" / URL_HANDLER_ID).write_text(entry, encoding="utf-8")
        defaults = "".join(f"{t}={URL_HANDLER_ID}\n" for t in types)
        (config_home / "mimeapps.list").write_text(
            f"[Default Applications]\n{defaults}\n[Added Associations]\n{defaults.replace('.desktop', '.desktop;')}",
            encoding="utf-8")

    def opened_urls(self) -> list[str]:
        """The URLs it was asked to open, oldest first."""
        return [entry["url"] for entry in self.opened_url_entries()]

    def opened_url_entries(self) -> list[dict]:
        """What it recorded, oldest first: {"time" (time.time() when it ran), "url", "argv"}."""
        return read_json_lines(self.log)

    def wait_for_opened_url(self, pattern: str = "", timeout: float = WAIT) -> str:
        """The first opened URL that the regular expression matches (search)."""
        regex = re.compile(pattern)
        return wait_for(f"the URL handler to be given a URL matching {pattern!r}",
                        lambda: next((u for u in self.opened_urls() if regex.search(u)), None) or None, timeout)
