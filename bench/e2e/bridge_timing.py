"""The bridge's own time per message, from its "zelvo.timing" lines (QT_LOGGING_RULES=zelvo.timing.info=true):
the wall time from the end of the sync request that brought the owner's message to the moment the answer
was sent, less the time in which the bridge waited for the homeserver (any request but the sync long-poll,
which runs beside the path) or the backend. Overlapping waits count once."""
from bisect import bisect_left, bisect_right
from dataclasses import dataclass

PREFIX = "zelvo.timing: "
SYNC_PATH_END = "/sync"
# Where a request's path says what it is; the rest of the path names rooms, users and transactions.
REQUEST_KINDS = ("/typing/", "/send/", "/keys/query", "/keys/claim", "/keys/upload", "/sendToDevice/", "/members")


@dataclass
class Request:
    start_ns: int
    method: str
    path: str
    end_ns: int | None = None

    @property
    def is_sync(self) -> bool:
        return self.path.endswith(SYNC_PATH_END)

    @property
    def kind(self) -> str:
        for kind in REQUEST_KINDS:
            if kind in self.path:
                return f"{self.method} {kind.strip('/')}"
        return f"{self.method} {self.path}"


@dataclass
class MessagePath:
    total_ms: float  # sync answer received → answer sent
    sync_to_event_ms: float  # sync answer received → the message handed to the bridge's handler
    homeserver_wait_ms: float
    backend_wait_ms: float
    own_ms: float
    requests: list[str]  # the kinds of the requests on the path, in order


def marks(lines: list[str]) -> list[tuple[int, str, str]]:
    marks = []
    for line in lines:
        if line.startswith(PREFIX):
            nanoseconds, what, detail = (line[len(PREFIX):].split(" ", 2) + [""])[:3]
            marks.append((int(nanoseconds), what, detail))
    return marks


def _union_ns(intervals: list[tuple[int, int]]) -> int:
    total, reach = 0, None
    for start, end in sorted(intervals):
        if reach is None or start > reach:
            total += end - start
            reach = end
        elif end > reach:
            total += end - reach
            reach = end
    return total


def message_paths(lines: list[str], event_ids: list[str]) -> dict[str, MessagePath]:
    """The path of each of the given owner messages, by event ID."""
    requests: dict[str, Request] = {}
    events, answers, backend_starts, backend_ends = {}, {}, {}, {}
    for nanoseconds, what, detail in marks(lines):
        if what == "http-start":
            number, method, path = detail.split(" ", 2)
            requests[number] = Request(nanoseconds, method, path)
        elif what == "http-end":
            requests[detail].end_ns = nanoseconds
        else:
            table = {"event": events, "answered": answers, "backend-start": backend_starts,
                     "backend-end": backend_ends}.get(what)
            if table is not None:
                table[detail] = nanoseconds
    finished = [request for request in requests.values() if request.end_ns is not None]
    sync_ends = sorted(request.end_ns for request in finished if request.is_sync)
    # Sorted by start, so each path looks only at the requests that can overlap it (long runs have many).
    others = sorted((request for request in finished if not request.is_sync), key=lambda r: r.start_ns)
    starts = [request.start_ns for request in others]
    longest_ns = max((request.end_ns - request.start_ns for request in others), default=0)

    paths = {}
    for event_id in event_ids:
        event_ns, done_ns = events[event_id], answers[event_id]
        before = bisect_right(sync_ends, event_ns)
        if before == 0:
            raise ValueError(f"no sync answer before the message {event_id}")
        begin_ns = sync_ends[before - 1]
        window = others[bisect_left(starts, begin_ns - longest_ns):bisect_left(starts, done_ns)]
        on_path = [request for request in window if request.end_ns > begin_ns]
        homeserver = [(max(r.start_ns, begin_ns), min(r.end_ns, done_ns)) for r in on_path]
        backend = [(backend_starts[event_id], backend_ends[event_id])]
        total_ns = done_ns - begin_ns
        paths[event_id] = MessagePath(
            total_ms=total_ns / 1e6,
            sync_to_event_ms=(event_ns - begin_ns) / 1e6,
            homeserver_wait_ms=_union_ns(homeserver) / 1e6,
            backend_wait_ms=_union_ns(backend) / 1e6,
            own_ms=(total_ns - _union_ns(homeserver + backend)) / 1e6,
            requests=[request.kind for request in on_path])
    return paths
