"""A desktop of its own for one test: Xvfb with a system tray (trayer), input through the X test
extension (xdotool) as a user's mouse and keyboard would give it, and the program's widgets found
through its accessibility tree (AT-SPI) so clicks land where the widget really is.

Everything started here is ended by its PID; every wait is bounded."""
import os
import select
import shutil
import struct
import subprocess
import time
import zlib
from pathlib import Path
from typing import Callable

from child_process import stop_by_pid

WAIT_S = 30.0
POLL_S = 0.1
STOP_TIMEOUT_S = 10.0
SCREEN = "1440x900x24"
TOOLS = ("Xvfb", "trayer", "xdotool", "xwd", "xwininfo", "dbus-run-session", "gnome-keyring-daemon")


def missing_tools() -> list[str]:
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        missing.append("python3-pyatspi")
    return missing


def wait_for(condition: Callable, what: str, timeout: float = WAIT_S):
    """Polls until the condition gives something true, and gives it; bounded."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(POLL_S)


class Desktop:
    """Xvfb on a display number it picks itself, and trayer on it as the system tray."""

    def __init__(self, log_dir: Path):
        self._children: list[subprocess.Popen] = []
        self._log_dir = log_dir
        try:
            self._start_all()
        except BaseException:
            self.close()
            raise

    def _start_all(self) -> None:
        read_end, write_end = os.pipe()
        try:
            self._start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN, "-nolisten", "tcp"],
                        "xvfb.log", pass_fds=(write_end,))
            os.close(write_end)
            write_end = -1
            self.display = ":" + self._read_display_number(read_end)
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)
        self.environment = dict(os.environ, DISPLAY=self.display)
        self.environment.pop("WAYLAND_DISPLAY", None)
        self._start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                     "--expand", "false"], "trayer.log", env=self.environment)
        self.tray_window = wait_for(self._find_tray_window, "the tray to appear")

    def _start(self, command: list[str], log_name: str, **options) -> subprocess.Popen:
        with open(self._log_dir / log_name, "wb") as log:
            process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                       **options)
        self._children.append(process)
        return process

    def _read_display_number(self, fd: int) -> str:
        received = b""
        deadline = time.monotonic() + WAIT_S
        while not received.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
                raise AssertionError("Xvfb gave no display number in time")
            chunk = os.read(fd, 64)
            if not chunk:
                raise AssertionError(f"Xvfb ended before it served a display (see {self._log_dir}/xvfb.log)")
            received += chunk
        return received.decode().strip()

    def _find_tray_window(self) -> str | None:
        # trayer's panel, the window icons dock into (its other windows are off-screen helpers).
        found = self.run("xdotool", "search", "--classname", "^panel$", check=False)
        ids = found.stdout.split()
        return ids[0] if ids else None

    def run(self, *command: str, check: bool = True) -> subprocess.CompletedProcess:
        return subprocess.run(command, env=self.environment, capture_output=True, text=True, timeout=WAIT_S,
                              check=check)

    # Input, as the X server gets it from a mouse and a keyboard.

    def click(self, x: int, y: int, button: int = 1) -> None:
        self.run("xdotool", "mousemove", "--sync", str(x), str(y), "click", str(button))

    def type_text(self, text: str) -> None:
        self.run("xdotool", "type", "--delay", "30", "--", text)

    def key(self, *names: str) -> None:
        self.run("xdotool", "key", "--delay", "50", *names)

    def tray_icon_centre(self) -> tuple[int, int]:
        """The middle of the icon docked in the tray. The panel asks for no more width than its icons
        need, so with one icon docked the panel's middle is the icon's."""
        def docked():
            tree = self.run("xwininfo", "-tree", "-id", self.tray_window).stdout
            # An embedded icon is a window of its own of at least 16 x 16 pixels inside the panel.
            for line in tree.splitlines():
                size = line.strip().split(")  ", 1)[-1].split("+", 1)[0] if ")  " in line else ""
                if "x" in size:
                    width, height = (int(part) for part in size.split("x"))
                    if width >= 16 and height >= 16:
                        return True
            return False
        wait_for(docked, "an icon in the tray")
        geometry = self.run("xdotool", "getwindowgeometry", "--shell", self.tray_window).stdout
        values = dict(line.split("=", 1) for line in geometry.split())
        x, y, width, height = (int(values[name]) for name in ("X", "Y", "WIDTH", "HEIGHT"))
        return x + width // 2, y + height // 2

    def screenshot(self, path: Path) -> None:
        """The whole screen as PNG, for a human to see what the test saw."""
        raw = path.with_suffix(".xwd")
        self.run("xwd", "-root", "-silent", "-out", str(raw))
        path.write_bytes(_xwd_to_png(raw.read_bytes()))
        raw.unlink()

    def close(self) -> None:
        for process in reversed(self._children):
            stop_by_pid(process, STOP_TIMEOUT_S)


def _xwd_to_png(data: bytes) -> bytes:
    """A TrueColor XWD dump (what xwd writes for Xvfb's 24-bit screen) as an RGB PNG."""
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height, byte_order = fields[0], fields[4], fields[5], fields[7]
    bytes_per_line, masks, colours = fields[12], fields[14:17], fields[19]
    shifts = [(mask & -mask).bit_length() - 1 for mask in masks]
    step = bytes_per_line // width
    order = "little" if byte_order == 0 else "big"
    start = header_size + colours * 12
    rows = []
    for y in range(height):
        line = data[start + y * bytes_per_line: start + (y + 1) * bytes_per_line]
        row = bytearray(b"\0")  # filter type "none"
        for x in range(0, width * step, step):
            pixel = int.from_bytes(line[x:x + step], order)
            row += bytes((pixel & mask) >> shift for mask, shift in zip(masks, shifts))
        rows.append(bytes(row))

    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows)))
            + chunk(b"IEND", b""))


class FocusEvents:
    """Names of what takes the focus while it listens. Popups such as menus are no part of the program's
    accessibility tree, but their items announce the focus as the keyboard moves through them."""

    EVENT = "object:state-changed:focused"

    def __init__(self):
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi, GLib
        self.names: list[tuple[str, str]] = []
        self._context = GLib.MainContext.default()
        self._listener = Atspi.EventListener.new(self._on_event)
        self._listener.register(self.EVENT)

    def _on_event(self, event) -> None:
        if event.detail1 == 1 and event.source is not None:
            try:
                self.names.append((event.source.get_role_name(), event.source.get_name() or ""))
            except Exception:  # the source went away already
                pass

    def pump(self) -> list[tuple[str, str]]:
        """Delivers the events that arrived so far, and gives all names seen."""
        while self._context.iteration(False):
            pass
        return self.names

    def close(self) -> None:
        self._listener.deregister(self.EVENT)


class Accessible:
    """The program's widgets as its accessibility tree shows them; each look-up reads the tree afresh,
    because the settings window rebuilds its screens on every change."""

    def __init__(self, application_name: str):
        import pyatspi
        self._atspi = pyatspi
        self._name = application_name

    def _application(self):
        desktop = self._atspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            child = desktop.getChildAtIndex(index)
            if child is not None and child.name == self._name:
                return child
        return None

    def _walk(self, node, depth: int = 0):
        if node is None or depth > 40:
            return
        yield node
        for index in range(node.childCount):
            yield from self._walk(node.getChildAtIndex(index), depth + 1)

    def _showing(self, node) -> bool:
        return node.getState().contains(self._atspi.STATE_SHOWING)

    def find(self, role: str, name: str | Callable[[str], bool]):
        """The first showing widget of that role (AT-SPI role name) whose name matches, or None."""
        matches = name if callable(name) else (lambda text: text == name)
        try:
            for node in self._walk(self._application()):
                if node.getRoleName() == role and matches(node.name or "") and self._showing(node):
                    return node
        except Exception:  # the tree changed under the walk; the caller polls again
            return None
        return None

    def wait(self, role: str, name, what: str | None = None, timeout: float = WAIT_S):
        return wait_for(lambda: self.find(role, name), what or f"{role} '{name}'", timeout)

    def centre(self, node) -> tuple[int, int]:
        extents = node.queryComponent().getExtents(self._atspi.DESKTOP_COORDS)
        assert extents.width > 0 and extents.height > 0, f"{node.getRoleName()} '{node.name}' has no area"
        return extents.x + extents.width // 2, extents.y + extents.height // 2

    def names(self, role: str) -> list[str]:
        try:
            return [node.name for node in self._walk(self._application())
                    if node.getRoleName() == role and self._showing(node)]
        except Exception:
            return []
