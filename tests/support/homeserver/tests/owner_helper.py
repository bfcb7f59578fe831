"""The owner-side cross-signing helper of the interoperability tests (tests/interop/cross_signing.py), loaded
from its file: this suite uses and checks the very module those tests use, without their conftest."""
import importlib.util
import sys
from pathlib import Path

PATH = Path(__file__).resolve().parents[3] / "interop" / "cross_signing.py"
NAME = "interop_cross_signing"


def _load():
    if NAME not in sys.modules:
        location = importlib.util.spec_from_file_location(NAME, PATH)
        module = importlib.util.module_from_spec(location)
        sys.modules[NAME] = module  # dataclasses look their module up there
        location.loader.exec_module(module)
    return sys.modules[NAME]


cross_signing = _load()
