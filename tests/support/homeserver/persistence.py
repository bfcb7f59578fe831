"""The server's state in a file, so that a development homeserver keeps accounts, rooms and keys across
runs. The file holds passwords and tokens: it is written owner-only, and always whole (temporary file,
then rename), so a crash never leaves half a state behind."""
import os
import pickle
import tempfile
from pathlib import Path

from .state import Homeserver


class StateFileError(RuntimeError):
    pass


def load(path: Path, server_name: str) -> Homeserver | None:
    """The state saved in `path`, or None when there is no such file."""
    try:
        with open(path, "rb") as file:
            hs = pickle.load(file)
    except FileNotFoundError:
        return None
    except Exception as error:  # an unreadable state must not be replaced by an empty one unnoticed
        raise StateFileError(f"{path}: cannot read the saved state ({error}); remove the file to start afresh")
    if not isinstance(hs, Homeserver):
        raise StateFileError(f"{path}: not a saved homeserver state")
    if hs.server_name != server_name:
        raise StateFileError(f"{path}: saved for server name {hs.server_name!r}, not {server_name!r}")
    return hs


def save(hs: Homeserver, path: Path) -> None:
    data = pickle.dumps(hs, protocol=pickle.HIGHEST_PROTOCOL)
    descriptor, temporary = tempfile.mkstemp(prefix=path.name + ".", suffix=".tmp", dir=path.parent)
    try:
        with os.fdopen(descriptor, "wb") as file:  # mkstemp creates it with mode 0600
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
