"""scripts/run on a machine without a session bus, runtime folder or display of its own: the real script in
a copy of the checkout whose build step and program are stand-ins, so only what the script itself does is
seen. Its secrets are owner-only, the private session has a runtime folder of its own that is gone
afterwards, and it says what it starts without warnings. A second run while one runs brings the running
program up instead of starting anything, and the display it brings ends without cutting off a client."""
import fcntl
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import time
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]
RUN_BOUND_S = 120

# Stands in for the program: records what it found and ends at once.
PROGRAM = """#!/bin/sh
{ echo "runtime=$XDG_RUNTIME_DIR"; stat -c 'mode=%a owner=%u' "$XDG_RUNTIME_DIR"; echo "bus=$DBUS_SESSION_BUS_ADDRESS"
  echo "homeserver=$ZELVO_HOMESERVER_URL"; } >"$(dirname "$0")/seen"
"""

# Stands in for a program that runs until a file `quit` appears next to it, and for a later launch of
# it, which hands over to the running one: a file in the runtime folder plays the single-instance socket.
LASTING_PROGRAM = """#!/bin/sh
here=$(dirname "$0")
if [ -e "$XDG_RUNTIME_DIR/stand-in.socket" ]; then
    echo "runtime=$XDG_RUNTIME_DIR display=$DISPLAY" >>"$here/shown"
    echo "stand-in: handed over"
    exit 0
fi
: >"$XDG_RUNTIME_DIR/stand-in.socket"
echo "runtime=$XDG_RUNTIME_DIR display=$DISPLAY" >"$here/started.part"
mv "$here/started.part" "$here/started"
for _ in $(seq 1200); do [ -e "$here/quit" ] && exit 0; sleep 0.1; done
exit 1
"""

# Stands in for the program on the display the script brings, and for a client of that display that
# leaves a moment after the program has ended (the xdotool that clicked „Beenden“, say).
X_CLIENT_PROGRAM = """#!/bin/sh
here=$(dirname "$0")
xdotool getdisplaygeometry sleep 1 >"$here/client" &
for _ in $(seq 300); do [ -s "$here/client" ] && exit 0; sleep 0.1; done
exit 1
"""


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def checkout_copy(root: Path, program: str = PROGRAM) -> Path:
    """The real scripts/run and test homeserver; installing and building do nothing, the program is `program`."""
    (root / "scripts").mkdir(parents=True)
    shutil.copy2(REPOSITORY / "scripts" / "run", root / "scripts" / "run")
    (root / "tests").mkdir()
    (root / "tests" / "support").symlink_to(REPOSITORY / "tests" / "support")
    (root / "build" / "host").mkdir(parents=True)
    (root / "build" / "build.ninja").touch()
    stand_ins = {root / "scripts" / "install-deps": "#!/bin/sh\n", root / "bin" / "cmake": "#!/bin/sh\n",
                 root / "build" / "host" / "ZELVO_AI_Bridge": program}
    for path, text in stand_ins.items():
        path.parent.mkdir(exist_ok=True)
        path.write_text(text)
        path.chmod(0o755)
    return root


def environment(tmp_path: Path, root: Path, **changes: str | None) -> dict[str, str]:
    """No session bus, runtime folder or deployment settings; a display that is only a name unless
    `changes` removes it (None) so that the script brings Xvfb."""
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "ZELVO_HOMESERVER_URL",
                                   "ZELVO_GATEWAY_KEY", "ZELVO_RUN_INSIDE_SESSION", "XDG_CONFIG_HOME",
                                   "XDG_DATA_HOME", "WAYLAND_DISPLAY")}
    environment.update(HOME=str(home), PATH=f"{root / 'bin'}:{os.environ['PATH']}", DISPLAY=":zelvo-test",
                       ZELVO_DEV_PORT=str(free_port()), TMPDIR=str(tmp_path))
    for name, value in changes.items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return environment


def run(root: Path, environment: dict[str, str]) -> subprocess.CompletedProcess:
    return subprocess.run([str(root / "scripts" / "run")], env=environment, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=RUN_BOUND_S)


def record(path: Path) -> dict[str, str]:
    return dict(part.split("=", 1) for part in path.read_text().split())


class FirstRun:
    """scripts/run with LASTING_PROGRAM, in a session of its own so that it can be killed outright."""

    def __init__(self, root: Path, environment: dict[str, str], log: Path):
        self.root = root
        self.host = root / "build" / "host"
        with open(log, "w") as out:
            self.process = subprocess.Popen([str(root / "scripts" / "run")], env=environment,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                            start_new_session=True)

    def program_started(self) -> dict[str, str]:
        deadline = time.monotonic() + RUN_BOUND_S
        while not (self.host / "started").exists():
            assert self.process.poll() is None, "the first run ended before its program started"
            assert time.monotonic() < deadline, "the first run's program did not start"
            time.sleep(0.1)
        return record(self.host / "started")

    def kill_outright(self) -> None:
        """What kill -9 on the run's terminal does: every process of its session at once."""
        os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(RUN_BOUND_S)

    def end(self) -> int:
        (self.host / "quit").touch()
        try:
            return self.process.wait(RUN_BOUND_S)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            raise


def test_a_private_session_is_quiet_and_keeps_its_secrets_to_the_owner(tmp_path):
    root = checkout_copy(tmp_path / "checkout")
    completed = run(root, environment(tmp_path, root))
    assert completed.returncode == 0, completed.stderr

    dev = root / "build" / "dev"
    for name in ("gateway_key", "demo_password", "homeserver.json", "homeserver.log", "homeserver-state", "run.lock"):
        assert stat.S_IMODE((dev / name).stat().st_mode) == 0o600, name
    assert stat.S_IMODE(dev.stat().st_mode) == 0o700

    seen = dict(line.split("=", 1) for line in (root / "build" / "host" / "seen").read_text().split()
                if "=" in line)
    assert seen["runtime"].startswith(str(tmp_path)) and seen["mode"] == "700" and seen["owner"] == str(os.getuid())
    assert seen["bus"] and seen["homeserver"].startswith("http://127.0.0.1:")
    assert not Path(seen["runtime"]).exists()  # removed at the end

    assert completed.stderr == ""
    for started in ("Kein D-Bus-Sitzungsbus gefunden", "Lokaler Entwicklungs-Homeserver: http://127.0.0.1:"):
        assert started in completed.stdout


def test_a_second_run_brings_the_running_program_up_and_starts_nothing(tmp_path):
    root = checkout_copy(tmp_path / "checkout", LASTING_PROGRAM)
    first_environment = environment(tmp_path, root)
    first = FirstRun(root, first_environment, tmp_path / "first.log")
    try:
        running = first.program_started()
        # The same homeserver port, another display; its own runtime folder it would make itself.
        second = run(root, environment(tmp_path, root, DISPLAY=":zelvo-second",
                                       ZELVO_DEV_PORT=first_environment["ZELVO_DEV_PORT"]))
        assert second.returncode == 0, second.stderr
        assert second.stderr == ""
        assert second.stdout == "stand-in: handed over\n"  # the program's word, nothing started before it
        # The program was asked in the running one's runtime folder, on its display.
        assert record(root / "build" / "host" / "shown") == running
        assert running["display"] == ":zelvo-test"
    finally:
        assert first.end() == 0, (tmp_path / "first.log").read_text()


def test_a_run_that_is_still_starting_is_not_started_twice(tmp_path):
    root = checkout_copy(tmp_path / "checkout")
    dev = root / "build" / "dev"
    dev.mkdir(mode=0o700)
    # A run that holds the lock but has not started its program yet (it is building, say).
    with open(dev / "run.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        completed = run(root, environment(tmp_path, root))
    assert completed.returncode == 0, completed.stderr
    assert completed.stderr == ""
    assert completed.stdout == ("scripts/run startet ZELVO AI Rivuvu bereits in einem anderen Terminal — "
                                "das Fenster erscheint dort.\n")
    assert not (root / "build" / "host" / "seen").exists()


def test_a_run_killed_outright_does_not_block_the_next(tmp_path):
    root = checkout_copy(tmp_path / "checkout", LASTING_PROGRAM)
    first = FirstRun(root, environment(tmp_path, root), tmp_path / "first.log")
    try:
        first.program_started()
    finally:
        first.kill_outright()
    (root / "build" / "host" / "started").unlink()
    (root / "build" / "host" / "quit").touch()  # the next run's program ends at once

    completed = run(root, environment(tmp_path, root))
    assert completed.returncode == 0, completed.stderr
    assert "Lokaler Entwicklungs-Homeserver: http://127.0.0.1:" in completed.stdout
    assert (root / "build" / "host" / "started").exists()
    assert not (root / "build" / "host" / "shown").exists()


def test_a_port_taken_by_another_program_is_said_in_one_line(tmp_path):
    root = checkout_copy(tmp_path / "checkout")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        completed = run(root, environment(tmp_path, root, ZELVO_DEV_PORT=str(port)))
    assert completed.returncode == 1
    assert completed.stderr == (f"Port {port} ist schon belegt, der Entwicklungs-Homeserver startet nicht — "
                                "ZELVO_DEV_PORT wählt einen anderen.\n")
    assert not (root / "build" / "host" / "seen").exists()


@pytest.mark.skipif(not (shutil.which("Xvfb") and shutil.which("xdotool")), reason="needs Xvfb and xdotool")
def test_the_display_it_brings_ends_after_its_last_client_has_gone(tmp_path):
    root = checkout_copy(tmp_path / "checkout", X_CLIENT_PROGRAM)
    completed = run(root, environment(tmp_path, root, DISPLAY=None))
    assert completed.returncode == 0, completed.stderr
    display = re.search(r"unter Xvfb auf :(\d+)", completed.stdout).group(1)
    assert (root / "build" / "host" / "client").read_text().strip()  # the client was on the display
    # Nothing cut off ("X connection to :99 broken …" after the shell prompt), and the display is gone.
    assert completed.stderr == ""
    assert not Path(f"/tmp/.X11-unix/X{display}").exists()
