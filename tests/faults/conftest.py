"""The fault suite runs on the interoperability suite's peers: its fixtures (`server`, `ollama`,
`owner_name`, `launch`) and helpers are taken from tests/interop as they are. The figures of every run
are printed at the end of the session."""
import importlib.util
import os
import sys

# Nothing of a test run belongs in the source tree.
sys.dont_write_bytecode = True
_INTEROP = os.path.join(os.path.dirname(__file__), "..", "interop")
sys.path.insert(0, _INTEROP)

# Loaded under a name of its own: "conftest" is this file's module name.
_spec = importlib.util.spec_from_file_location("interop_conftest", os.path.join(_INTEROP, "conftest.py"))
_interop = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_interop)

server = _interop.server
ollama = _interop.ollama
owner_name = _interop.owner_name
launch = _interop.launch
pytest_collection_modifyitems = _interop.pytest_collection_modifyitems

from figures import REPORTED  # noqa: E402


def pytest_terminal_summary(terminalreporter):
    for title, figures in REPORTED:
        listed = ", ".join(f"{name}={value}" for name, value in figures.items())
        terminalreporter.write_line(f"FIGURES {title}: {listed}")
