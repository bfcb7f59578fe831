import itertools
import os
import sys

import pytest

# Nothing of a test run belongs in the source tree.
sys.dont_write_bytecode = True
# The test homeserver package lives in tests/support.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from homeserver.testing import server  # noqa: E402,F401  (pytest fixture)
from owner import PASSWORD  # noqa: E402
from echo_ollama import EchoOllama  # noqa: E402
from peers import DRIVER, HeadlessBridge  # noqa: E402

_owner_numbers = itertools.count(1)


def pytest_collection_modifyitems(items):
    needs_driver = pytest.mark.skipif(not DRIVER, reason="ZELVO_HEADLESS_BRIDGE not set")
    for item in items:
        if "launch" in getattr(item, "fixturenames", ()):
            item.add_marker(needs_driver)


@pytest.fixture
def ollama():
    stub = EchoOllama()
    yield stub
    stub.close()


@pytest.fixture
def owner_name(server) -> str:
    """A new person on the homeserver; the password is owner.PASSWORD."""
    username = f"person{next(_owner_numbers)}"
    server.create_user(username, PASSWORD)
    return username


@pytest.fixture
def launch(server, ollama, tmp_path):
    """Starts the headless bridge for an AI account; every run is stopped by its PID at the end."""
    runs: list[HeadlessBridge] = []

    def start(ai: dict, owner: str, *extra: str, store_dir=None) -> HeadlessBridge:
        run = HeadlessBridge(homeserver_url=server.url, gateway_key=server.gateway_key, ai_user=ai["user_id"],
                             ai_token=ai["access_token"], owner=owner, store_dir=store_dir or tmp_path / "bridge",
                             secure_store=tmp_path / "secure_store.json", ollama_url=ollama.url, extra=extra)
        runs.append(run)
        return run

    yield start
    for run in runs:
        run.stop()
