"""Every request the server received, exactly as it arrived, for tests to assert on."""
import base64

from aiohttp import web


class RequestLog:
    def __init__(self):
        self.entries: list[dict] = []

    async def record(self, request: web.Request) -> dict:
        raw = await request.read()
        try:
            body, encoding = raw.decode("utf-8"), "text"
        except UnicodeDecodeError:
            body, encoding = base64.b64encode(raw).decode("ascii"), "base64"
        entry = {
            "method": request.method,
            "path": request.raw_path,  # as sent: percent-encoding and query included
            # In arrival order and original spelling; latin-1 keeps every byte.
            "headers": [[name.decode("latin-1"), value.decode("latin-1")] for name, value in request.raw_headers],
            "body": body,
            "body_encoding": encoding,
            "status": None,  # stays None for a dropped connection
        }
        self.entries.append(entry)
        return entry

    def clear(self) -> None:
        self.entries.clear()
