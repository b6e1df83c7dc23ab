"""Failure bookkeeping for a test script: every failed check is printed as it
happens, so one run shows them all, and the exit status comes from finish()."""

from __future__ import annotations

from typing import Any


class Checks:
    def __init__(self) -> None:
        self.failures: list[str] = []

    def check(self, condition: Any, message: str) -> bool:
        """Records a failure with message unless condition holds; answers whether it held."""
        if not condition:
            self.failures.append(message)
            print(f"FAIL: {message}", flush=True)
        return bool(condition)

    def finish(self, success: str = "all checks passed") -> int:
        """The test's exit status: 1 if any check failed, else 0 (and success is printed)."""
        if self.failures:
            print(f"{len(self.failures)} check(s) failed", flush=True)
            return 1
        print(success, flush=True)
        return 0
