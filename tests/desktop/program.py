"""The program as the desktop tests run it, and the person at its screen."""
import os
import re
import subprocess
from pathlib import Path

from child_process import stop_by_pid
from desktop import WAIT_S, Accessible, FocusEvents, wait_for

PROGRAM = os.environ.get("ZELVO_DESKTOP_PROGRAM", "")

APPLICATION = "ZELVO AI Rivuvu"
# The sanitizer build starts and works slower; every wait is bounded all the same.
START_S = 90.0
BRIDGE_S = 120.0
QUIT_S = 60.0
# The tray menu, top to bottom without its separators: "Einstellungen öffnen", "Brücke starten" or
# "Brücke stoppen", "Beenden". Arrow keys skip separators, so the n-th Down selects the n-th entry.
TOGGLE_ENTRY = 2
QUIT_ENTRY = 3
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer")


def empty_keyring() -> None:
    """Removes every item of the session's default keyring, where a program of an earlier test kept its
    settings and token: each program starts as on a computer it never ran on."""
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)

    def call(path: str, interface: str, method: str, arguments, answer: str):
        return bus.call_sync("org.freedesktop.secrets", path, interface, method, arguments,
                             GLib.VariantType(answer), Gio.DBusCallFlags.NONE, int(WAIT_S * 1000), None).unpack()
    items = call("/org/freedesktop/secrets/aliases/default", "org.freedesktop.DBus.Properties", "Get",
                 GLib.Variant("(ss)", ("org.freedesktop.Secret.Collection", "Items")), "(v)")[0]
    for item in items:
        prompt = call(item, "org.freedesktop.Secret.Item", "Delete", None, "(o)")[0]
        assert prompt == "/", f"the keyring asks before it removes {item}"


class Program:
    """ZELVO_AI_Bridge with a home, configuration and data folders of its own; ended by its PID only."""

    def __init__(self, desktop, home: Path, log: Path, server):
        for name in ("config", "data", "cache", "state", "runtime"):
            (home / name).mkdir(mode=0o700, parents=True)
        environment = dict(
            desktop.environment, HOME=str(home), XDG_CONFIG_HOME=str(home / "config"),
            XDG_DATA_HOME=str(home / "data"), XDG_CACHE_HOME=str(home / "cache"),
            XDG_STATE_HOME=str(home / "state"), XDG_RUNTIME_DIR=str(home / "runtime"),
            ZELVO_HOMESERVER_URL=server.url, ZELVO_GATEWAY_KEY=server.gateway_key,
            # Qt offers its widgets to AT-SPI only when asked; the test finds them there.
            QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        environment.pop("QT_QPA_PLATFORM", None)
        self.log = log
        with open(log, "wb") as output:
            self.process = subprocess.Popen([PROGRAM], env=environment, stdin=subprocess.DEVNULL,
                                            stdout=output, stderr=subprocess.STDOUT)

    def output(self) -> str:
        return self.log.read_text(errors="replace")

    def sanitizer_reports(self) -> list[str]:
        return [line for line in self.output().splitlines() if SANITIZER_REPORT.search(line)]

    def wait_exit(self, timeout: float) -> int | None:
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self) -> None:
        stop_by_pid(self.process, 15.0)


class User:
    """The person at the screen: finds widgets in the program's accessibility tree and reaches them
    with the mouse and keyboard."""

    def __init__(self, desktop, program: Program):
        self.desktop = desktop
        self.program = program
        self.ui = Accessible(APPLICATION)

    def _alive(self) -> None:
        status = self.program.process.poll()
        assert status is None, f"the program ended with status {status}:\n{self.program.output()[-6000:]}"

    def wait(self, role: str, name, timeout: float = START_S):
        def found():
            self._alive()
            return self.ui.find(role, name)
        return wait_for(found, f"{role} '{name}' on screen", timeout)

    def click(self, role: str, name) -> None:
        self.desktop.click(*self.ui.centre(self.wait(role, name)))

    def fill(self, role: str, name: str, text: str) -> None:
        """Clicks into the field, selects what it holds and types over it."""
        self.click(role, name)
        self.desktop.key("ctrl+a")
        self.desktop.type_text(text)

    def status(self, label: str, timeout: float = BRIDGE_S) -> None:
        """Waits until the status card shows this state."""
        self.wait("label", label, timeout)

    def tray_menu(self, entry: int) -> None:
        """Right-clicks the tray icon and chooses the menu's n-th entry with the keyboard."""
        self._alive()
        self.desktop.click(*self.desktop.tray_icon_centre(), button=3)
        self.desktop.key(*["Down"] * entry, "Return")

    def tray_entry(self, entry: int) -> str:
        """The label of the tray menu's n-th entry, as the menu announces it when the keyboard gets there;
        the menu is closed again with Escape."""
        self._alive()
        focus = FocusEvents()
        try:
            self.desktop.click(*self.desktop.tray_icon_centre(), button=3)
            self.desktop.key(*["Down"] * entry)
            items = wait_for(lambda: [name for role, name in focus.pump() if role == "menu item"][entry - 1:],
                             f"entry {entry} of the tray menu")
        finally:
            focus.close()
            self.desktop.key("Escape")
        return items[0]

    def switches_say(self, status: str, button: str, entry: str) -> None:
        """The status card, the window's start/stop button and the tray's entry agree on the state."""
        self.status(status)
        self.wait("push button", button, BRIDGE_S)
        assert self.tray_entry(TOGGLE_ENTRY) == entry, (status, button)

    def sign_in_and_start(self, username: str, password: str, ollama_url: str) -> None:
        """Signs in on the sign-in window, chooses Ollama at `ollama_url` on the dashboard and starts the
        bridge."""
        # Sign-in window: user name, password, Enter.
        self.fill("text", "Benutzername", username)
        self.fill("password text", "Passwort", password)
        self.desktop.key("Return")

        # Dashboard: Ollama as the AI service, at the echo service's address.
        self.click("combo box", lambda name: True)
        self.click("list item", "Ollama (lokal)")
        self.fill("text", "Ollama-URL", ollama_url)
        self.fill("text", "Modell", "echo")
        self.click("push button", "Starten")
        self.status("Aktiv")

    def quit(self) -> None:
        """„Beenden“ in the tray: the program ends with status 0 and without a sanitizer report."""
        self.tray_menu(QUIT_ENTRY)
        status = self.program.wait_exit(QUIT_S)
        assert status is not None, f"the program did not end within {QUIT_S:.0f} s of „Beenden“"
        assert status == 0, f"the program ended with status {status}:\n{self.program.output()[-6000:]}"
        assert self.program.sanitizer_reports() == [], self.program.output()[-6000:]
