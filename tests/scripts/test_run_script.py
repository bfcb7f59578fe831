"""scripts/run on a machine without a session bus, runtime folder or display of its own: the real script in
a copy of the checkout whose build step and program are stand-ins, so only what the script itself does is
seen. Its secrets are owner-only, the private session has a runtime folder of its own that is gone
afterwards, and it says what it starts without warnings."""
import os
import shutil
import socket
import stat
import subprocess
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[2]
RUN_BOUND_S = 120

# Stands in for the program: records what it found and ends at once.
PROGRAM = """#!/bin/sh
{ echo "runtime=$XDG_RUNTIME_DIR"; stat -c 'mode=%a owner=%u' "$XDG_RUNTIME_DIR"; echo "bus=$DBUS_SESSION_BUS_ADDRESS"
  echo "homeserver=$ZELVO_HOMESERVER_URL"; } >"$(dirname "$0")/seen"
"""


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def checkout_copy(root: Path) -> Path:
    """The real scripts/run and test homeserver; installing and building do nothing, the program is PROGRAM."""
    (root / "scripts").mkdir(parents=True)
    shutil.copy2(REPOSITORY / "scripts" / "run", root / "scripts" / "run")
    (root / "tests").mkdir()
    (root / "tests" / "support").symlink_to(REPOSITORY / "tests" / "support")
    (root / "build" / "host").mkdir(parents=True)
    (root / "build" / "build.ninja").touch()
    stand_ins = {root / "scripts" / "install-deps": "#!/bin/sh\n", root / "bin" / "cmake": "#!/bin/sh\n",
                 root / "build" / "host" / "ZELVO_AI_Bridge": PROGRAM}
    for path, text in stand_ins.items():
        path.parent.mkdir(exist_ok=True)
        path.write_text(text)
        path.chmod(0o755)
    return root


def test_a_private_session_is_quiet_and_keeps_its_secrets_to_the_owner(tmp_path):
    root = checkout_copy(tmp_path / "checkout")
    home = tmp_path / "home"
    home.mkdir()
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "ZELVO_HOMESERVER_URL",
                                   "ZELVO_GATEWAY_KEY", "ZELVO_RUN_INSIDE_SESSION", "XDG_CONFIG_HOME",
                                   "XDG_DATA_HOME", "WAYLAND_DISPLAY")}
    environment.update(HOME=str(home), PATH=f"{root / 'bin'}:{os.environ['PATH']}", DISPLAY=":zelvo-test",
                       ZELVO_DEV_PORT=str(free_port()), TMPDIR=str(tmp_path))
    run = subprocess.run([str(root / "scripts" / "run")], env=environment, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=RUN_BOUND_S)
    assert run.returncode == 0, run.stderr

    dev = root / "build" / "dev"
    for name in ("gateway_key", "demo_password", "homeserver.json", "homeserver.log", "homeserver-state"):
        assert stat.S_IMODE((dev / name).stat().st_mode) == 0o600, name
    assert stat.S_IMODE(dev.stat().st_mode) == 0o700

    seen = dict(line.split("=", 1) for line in (root / "build" / "host" / "seen").read_text().split()
                if "=" in line)
    assert seen["runtime"].startswith(str(tmp_path)) and seen["mode"] == "700" and seen["owner"] == str(os.getuid())
    assert seen["bus"] and seen["homeserver"].startswith("http://127.0.0.1:")
    assert not Path(seen["runtime"]).exists()  # removed at the end

    assert run.stderr == ""
    for started in ("Kein D-Bus-Sitzungsbus gefunden", "Lokaler Entwicklungs-Homeserver: http://127.0.0.1:"):
        assert started in run.stdout
