"""The own time of a message: waits that overlap count once, the sync long-poll beside the path and
requests outside the path do not count, and the path begins at the sync answer that brought the message.

    /usr/bin/python3 -m pytest -p no:cacheprovider bench/e2e
"""
import pytest

from bridge_timing import message_paths

MS = 1_000_000


def line(ms: float, what: str, detail: str) -> str:
    return f"zelvo.timing: {int(ms * MS)} {what} {detail}"


def request(number: int, start_ms: float, end_ms: float, method: str, path: str) -> list[str]:
    return [line(start_ms, "http-start", f"{number} {method} {path}"), line(end_ms, "http-end", str(number))]


# The message $e arrives with the sync that ends at 10 ms; its answer is sent at 100 ms.
MESSAGE = [*request(1, 0, 10, "GET", "/_matrix/client/v3/sync"), line(12, "event", "$e"),
           line(40, "backend-start", "$e"), line(50, "backend-end", "$e"), line(100, "answered", "$e")]
TYPING = request(2, 15, 25, "PUT", "/_matrix/client/v3/rooms/!r:l/typing/@ai:l")
SEND = request(3, 60, 90, "PUT", "/_matrix/client/v3/rooms/!r:l/send/m.room.encrypted/t1")


@pytest.mark.parametrize("extra, own_ms, homeserver_ms, requests", [
    ([], 80, 0, []),
    (TYPING + SEND, 40, 40, ["PUT typing", "PUT send"]),
    # The next long-poll runs beside the path; an earlier sync does not move the path's beginning.
    (TYPING + request(4, 11, 200, "GET", "/_matrix/client/v3/sync"), 70, 10, ["PUT typing"]),
    # A key query that overlaps the send and the backend: only the union is waiting.
    (SEND + request(5, 45, 70, "POST", "/_matrix/client/v3/keys/query"), 40, 45, ["POST keys/query", "PUT send"]),
    # Requests before the sync answer or after the answer was sent are not on the path.
    (request(6, 2, 8, "POST", "/_matrix/client/v3/keys/upload") + request(7, 101, 120, "PUT", "/typing/x"),
     80, 0, []),
])
def test_own_time_is_the_path_less_its_waits(extra, own_ms, homeserver_ms, requests):
    path = message_paths(MESSAGE + extra, ["$e"])["$e"]
    assert path.total_ms == pytest.approx(90)
    assert path.sync_to_event_ms == pytest.approx(2)
    assert path.backend_wait_ms == pytest.approx(10)
    assert path.homeserver_wait_ms == pytest.approx(homeserver_ms)
    assert path.own_ms == pytest.approx(own_ms)
    assert path.requests == requests
