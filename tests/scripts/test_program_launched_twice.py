"""The program launched a second time from a terminal, outside scripts/run: it hands over to the running one
and says so in one German line, instead of ending without a word."""
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPOSITORY / "tests" / "support"))

from child_process import stop_by_pid  # noqa: E402

PROGRAM = Path(os.environ.get("ZELVO_PROGRAM", REPOSITORY / "build" / "host" / "ZELVO_AI_Bridge"))
START_BOUND_S = 60
SOCKET = "de.zelvo.ai-rivuvu.socket"  # where the running program listens in the runtime folder


@pytest.mark.skipif(not PROGRAM.exists(), reason=f"{PROGRAM} is not built")
def test_a_second_launch_says_that_it_hands_over(tmp_path):
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    home = tmp_path / "home"
    home.mkdir()
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME",
                                   "XDG_DATA_HOME", "XDG_CACHE_HOME", "ZELVO_HOMESERVER_URL", "ZELVO_GATEWAY_KEY")}
    environment.update(XDG_RUNTIME_DIR=str(runtime), HOME=str(home), QT_QPA_PLATFORM="offscreen")

    with open(tmp_path / "first.log", "w") as log:
        first = subprocess.Popen([str(PROGRAM)], env=environment, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        deadline = time.monotonic() + START_BOUND_S
        while not (runtime / SOCKET).exists():
            assert first.poll() is None, (tmp_path / "first.log").read_text()
            assert time.monotonic() < deadline, "the first program never listened"
            time.sleep(0.1)

        second = subprocess.run([str(PROGRAM)], env=environment, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=START_BOUND_S)
        assert second.returncode == 0, second.stderr
        assert second.stdout == "ZELVO AI Rivuvu läuft bereits — das Fenster wird nach vorn geholt.\n"
        assert first.poll() is None  # the running one goes on
    finally:
        stop_by_pid(first, 10)
