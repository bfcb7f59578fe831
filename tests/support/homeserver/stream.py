"""The server's one ordering of everything a sync can report, and the wake-up of long-polling syncs."""
import asyncio

from .errors import bad_param


class Stream:
    def __init__(self):
        self.pos = 0
        self._moved = asyncio.Event()

    # Syncs waiting on the event belong to the process serving them; a saved state keeps the position only.
    def __getstate__(self) -> dict:
        return {"pos": self.pos}

    def __setstate__(self, state: dict) -> None:
        self.pos = state["pos"]
        self._moved = asyncio.Event()

    def advance(self) -> int:
        """Gives the position of a new change and wakes every sync waiting for one."""
        self.pos += 1
        moved, self._moved = self._moved, asyncio.Event()
        moved.set()
        return self.pos

    async def wait_beyond(self, pos: int, timeout: float) -> None:
        if self.pos > pos or timeout <= 0:
            return
        try:
            await asyncio.wait_for(self._moved.wait(), timeout)
        except asyncio.TimeoutError:
            pass


def token(pos: int) -> str:
    return f"s{pos}"


def parse_token(text: str) -> int:
    if not text.startswith("s") or not text[1:].isdigit():
        raise bad_param(f"Invalid stream token: {text}")
    return int(text[1:])
