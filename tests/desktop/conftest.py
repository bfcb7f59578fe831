import os
import sys
from pathlib import Path

import pytest

# Nothing of a test run belongs in the source tree.
sys.dont_write_bytecode = True
HERE = Path(__file__).resolve().parent
# The test homeserver and the echo Ollama live in tests/support, the owner's nio device in tests/interop.
sys.path[:0] = [str(HERE.parent / "support"), str(HERE.parent / "interop")]

from homeserver.testing import server  # noqa: E402,F401  (pytest fixture)
from echo_ollama import EchoOllama  # noqa: E402
from desktop import Desktop, missing_tools  # noqa: E402
from program import PROGRAM, Program, empty_keyring  # noqa: E402


def pytest_collection_modifyitems(items):
    reason = None
    if not PROGRAM or not os.access(PROGRAM, os.X_OK):
        reason = f"ZELVO_DESKTOP_PROGRAM is not an executable ZELVO_AI_Bridge ({PROGRAM or 'not set'})"
    elif not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        reason = "no session bus: run under tests/support/keyring-session unlocked"
    elif missing := missing_tools():
        reason = "missing " + ", ".join(missing) + " (scripts/install-deps installs them)"
    if reason:
        for item in items:
            item.add_marker(pytest.mark.skip(reason=reason))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        item.failed_phase = report.when


@pytest.fixture
def artifacts(tmp_path) -> Path:
    """Where logs and, on failure, a screenshot go: the build's folder under CTest, else the test's own."""
    folder = Path(os.environ.get("ZELVO_DESKTOP_ARTIFACTS", tmp_path / "artifacts"))
    folder.mkdir(parents=True, exist_ok=True)
    return folder


@pytest.fixture
def desktop(artifacts):
    screen = Desktop(artifacts)
    yield screen
    screen.close()


@pytest.fixture
def ollama():
    stub = EchoOllama()
    yield stub
    stub.close()


@pytest.fixture
def program(request, desktop, server, artifacts, tmp_path):
    """The program, on an empty keyring; on a failure the screen is photographed before the program is
    ended."""
    empty_keyring()
    running = Program(desktop, tmp_path / "home", artifacts / f"{request.node.name}.log", server)
    yield running
    try:
        if getattr(request.node, "failed_phase", None):
            shot = artifacts / f"{request.node.name}-failure.png"
            desktop.screenshot(shot)
            print(f"screenshot of the failure: {shot}; the program's output: {running.log}")
    finally:
        running.stop()
