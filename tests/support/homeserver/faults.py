"""Faults injected on request: the next matching requests, or all of them for a span of time (an
outage), are delayed, answered or dropped as told."""
import json
import re
import time
from dataclasses import dataclass

from aiohttp import web

from .errors import bad_param


@dataclass
class Fault:
    fault_id: int
    remaining: int
    method: str | None
    prefix: str | None
    pattern: re.Pattern | None
    delay_ms: int
    drop: bool
    response: tuple[int, bytes, dict[str, str]] | None  # status, body, headers
    until: float | None  # monotonic end of an outage; it then ignores `remaining`

    def matches(self, method: str, path: str) -> bool:
        if self.method is not None and self.method != method:
            return False
        return path.startswith(self.prefix) if self.prefix is not None else bool(self.pattern.search(path))

    def answer(self) -> web.Response:
        status, body, headers = self.response
        return web.Response(status=status, body=body, headers=headers)


def _response(spec: dict) -> tuple[int, bytes, dict[str, str]]:
    status = spec["status"]
    headers = spec.get("headers", {})
    if not isinstance(status, int) or not 100 <= status <= 599 or not isinstance(headers, dict):
        raise bad_param("status must be an HTTP status code and headers an object")
    headers = {str(name): str(value) for name, value in headers.items()}
    has_type = any(name.lower() == "content-type" for name in headers)
    if "body" not in spec:
        return status, b"", headers
    body = spec["body"]
    if isinstance(body, str):  # served verbatim, so that tests can send what is not JSON
        return status, body.encode(), headers if has_type else {**headers, "Content-Type": "text/plain"}
    return status, json.dumps(body).encode(), headers if has_type else {**headers, "Content-Type": "application/json"}


class FaultInjector:
    def __init__(self):
        self.faults: list[Fault] = []
        self._next_id = 1

    def add(self, spec: dict) -> Fault:
        count, delay_ms, drop = spec.get("count", 1), spec.get("delay_ms", 0), spec.get("drop", False)
        duration_ms = spec.get("duration_ms")
        method = spec.get("method")
        if ("path" in spec) == ("path_regex" in spec) or not isinstance(spec.get("path", ""), str):
            raise bad_param("Give exactly one of path (a prefix) and path_regex")
        if method is not None and not isinstance(method, str):
            raise bad_param("method must be a string")
        if not isinstance(count, int) or count < 1 or not isinstance(delay_ms, int) or delay_ms < 0:
            raise bad_param("count must be a positive and delay_ms a non-negative integer")
        if duration_ms is not None and ("count" in spec or not isinstance(duration_ms, int) or duration_ms < 1):
            raise bad_param("duration_ms must be a positive integer, and cannot go with a count")
        if drop is not False and (drop is not True or "status" in spec):
            raise bad_param("drop must be true or false, and cannot go with a status")
        if not (delay_ms or drop or "status" in spec):
            raise bad_param("A fault needs a delay_ms, a drop or a status")
        try:
            pattern = re.compile(spec["path_regex"]) if "path_regex" in spec else None
        except (re.error, TypeError):
            raise bad_param("path_regex is not a regular expression") from None
        fault = Fault(self._next_id, count, method and method.upper(), spec.get("path"), pattern, delay_ms, drop,
                      _response(spec) if "status" in spec else None,
                      None if duration_ms is None else time.monotonic() + duration_ms / 1000)
        self._next_id += 1
        self.faults.append(fault)
        return fault

    def take(self, method: str, path: str) -> Fault | None:
        """The first matching fault, counted as used once; outages that are over are let go first."""
        now = time.monotonic()
        self.faults = [fault for fault in self.faults if fault.until is None or fault.until > now]
        for fault in self.faults:
            if fault.matches(method, path):
                if fault.until is not None:
                    return fault
                fault.remaining -= 1
                if fault.remaining == 0:
                    self.faults.remove(fault)
                return fault
        return None

    def clear(self) -> None:
        self.faults.clear()
