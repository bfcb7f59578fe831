"""A restart on a reusable session, from the bridge's "zelvo.timing" lines: how long from the process's
spawn and from the service's start to "running", and which homeserver requests went out before the first
sync."""
from dataclasses import dataclass

from bridge_timing import Request, marks


@dataclass
class RestartFigures:
    spawn_to_running_ms: float
    start_to_running_ms: float
    requests_before_first_sync: list[str]  # kinds, in order


def restart_figures(lines: list[str], spawned_ns: int) -> RestartFigures:
    """Figures of one run whose lines hold a "start", a "running" and at least one sync request."""
    start_ns = running_ns = None
    before_sync: list[str] = []
    synced = False
    for nanoseconds, what, detail in marks(lines):
        if what == "start" and start_ns is None:
            start_ns = nanoseconds
        elif what == "running" and running_ns is None:
            running_ns = nanoseconds
        elif what == "http-start" and not synced:
            _, method, path = detail.split(" ", 2)
            request = Request(nanoseconds, method, path)
            synced = request.is_sync
            if not synced:
                before_sync.append(request.kind)
    if start_ns is None or running_ns is None or not synced:
        raise ValueError("the lines lack the start, the running status or a sync request")
    return RestartFigures(spawn_to_running_ms=(running_ns - spawned_ns) / 1e6,
                          start_to_running_ms=(running_ns - start_ns) / 1e6,
                          requests_before_first_sync=before_sync)
