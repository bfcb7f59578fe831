"""The restart figures: times from spawn and from start to running, and the requests before the first sync
(the first sync itself and anything after it do not count).

    /usr/bin/python3 -m pytest -p no:cacheprovider bench/e2e
"""
import pytest

from restart_timing import restart_figures

MS = 1_000_000


def line(ms: float, what: str, detail: str = "") -> str:
    return f"zelvo.timing: {int(ms * MS)} {what} {detail}"


SYNC = line(32, "http-start", "3 GET /_matrix/client/v3/sync")
DISPLAY_NAME = line(20, "http-start", "2 PUT /_matrix/client/v3/profile/@ai:l/displayname")
WHOAMI = line(12, "http-start", "1 GET /_matrix/client/v3/account/whoami")


@pytest.mark.parametrize("lines, requests", [
    ([line(10, "start"), SYNC, line(33, "running"), line(40, "http-start", "4 PUT /r/typing/@ai:l")], []),
    ([line(10, "start"), WHOAMI, DISPLAY_NAME, line(30, "running"), SYNC],
     ["GET /_matrix/client/v3/account/whoami", "PUT /_matrix/client/v3/profile/@ai:l/displayname"]),
])
def test_times_and_the_requests_before_the_first_sync(lines, requests):
    figures = restart_figures(lines, spawned_ns=0)
    running_ms = 33 if not requests else 30
    assert figures.spawn_to_running_ms == pytest.approx(running_ms)
    assert figures.start_to_running_ms == pytest.approx(running_ms - 10)
    assert figures.requests_before_first_sync == requests


@pytest.mark.parametrize("lines", [
    [line(10, "start"), line(30, "running")],  # no sync yet
    [line(10, "start"), SYNC],  # never running
    [SYNC, line(30, "running")],  # no start
])
def test_incomplete_lines_are_refused(lines):
    with pytest.raises(ValueError):
        restart_figures(lines, spawned_ns=0)
