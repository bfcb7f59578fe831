"""The real program on a desktop, used as a person would: sign in, choose Ollama, start the bridge, get an
encrypted answer from the AI account, then stop and start it from the tray and the window in turn (both
always saying what their switch does), hear of a message written while it was stopped, and quit. It must end with
status 0 and without a sanitizer report (the sanitizer build runs this test)."""
import asyncio
import re
import subprocess
from pathlib import Path

import pytest

from child_process import stop_by_pid
from conftest import PROGRAM
from desktop import Accessible, FocusEvents, wait_for
from owner import PASSWORD, OwnerDevice

APPLICATION = "ZELVO AI Rivuvu"
OWNER = "desktopowner"
# The sanitizer build starts and works slower; every wait is bounded all the same.
START_S = 90.0
BRIDGE_S = 120.0
QUIT_S = 60.0
OWNER_PHASE_S = 180.0
# The tray menu, top to bottom without its separators: "Einstellungen öffnen", "Brücke starten" or
# "Brücke stoppen", "Beenden". Arrow keys skip separators, so the n-th Down selects the n-th entry.
TOGGLE_ENTRY = 2
QUIT_ENTRY = 3
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer")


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


@pytest.fixture(scope="module", autouse=True)
def owner_account(server):
    server.create_user(OWNER, PASSWORD)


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



@pytest.fixture
def program(request, desktop, server, artifacts, tmp_path):
    """The program; on a failure the screen is photographed before the program is ended."""
    running = Program(desktop, tmp_path / "home", artifacts / "program.log", server)
    yield running
    try:
        if getattr(request.node, "failed_phase", None):
            shot = artifacts / f"{request.node.name}-failure.png"
            desktop.screenshot(shot)
            print(f"screenshot of the failure: {shot}; the program's output: {running.log}")
    finally:
        running.stop()


def run_owner(loop, step, timeout: float = OWNER_PHASE_S):
    return loop.run_until_complete(asyncio.wait_for(step, timeout))


def test_sign_in_chat_and_tray_from_start_to_quit(server, ollama, desktop, program, tmp_path):
    loop = asyncio.new_event_loop()
    owner = OwnerDevice(server, OWNER, tmp_path / "owner-store")
    try:
        user = User(desktop, program)

        # Sign-in window: user name, password, Enter.
        user.fill("text", "Benutzername", OWNER)
        user.fill("password text", "Passwort", PASSWORD)
        desktop.key("Return")

        # Dashboard: Ollama as the AI service, at the echo service's address.
        user.click("combo box", lambda name: True)
        user.click("list item", "Ollama (lokal)")
        user.fill("text", "Ollama-URL", ollama.url)
        user.fill("text", "Modell", "echo")
        user.click("push button", "Starten")
        user.status("Aktiv")

        # The owner accepts the AI account's invitation and writes; the answer comes back encrypted.
        run_owner(loop, owner.login())
        room = run_owner(loop, owner.join_invitation())
        ai_user = owner.client.rooms[room].users.keys() - {owner.user_id}
        assert len(ai_user) == 1, owner.client.rooms[room].users
        ai_user = ai_user.pop()
        assert owner.client.rooms[room].encrypted

        async def exchange(text: str, count: int):
            await owner.send(room, text)
            return (await owner.receive(ai_user, room, count))[-1]
        answer = run_owner(loop, exchange("Hallo vom Schreibtisch", 1))
        assert answer.body == "Echo: Hallo vom Schreibtisch"
        assert answer.decrypted

        # Window and tray say what their switch does, whichever side switched last.
        user.switches_say("Aktiv", "Stoppen", "Brücke stoppen")
        user.tray_menu(TOGGLE_ENTRY)
        user.switches_say("Gestoppt", "Starten", "Brücke starten")
        user.tray_menu(TOGGLE_ENTRY)
        user.switches_say("Aktiv", "Stoppen", "Brücke stoppen")
        user.click("push button", "Stoppen")
        user.switches_say("Gestoppt", "Starten", "Brücke starten")

        # Written while stopped: not answered later, but told at the next start.
        run_owner(loop, owner.send(room, "Während der Pause"))
        user.click("push button", "Starten")
        user.switches_say("Aktiv", "Stoppen", "Brücke stoppen")
        told = run_owner(loop, owner.receive(ai_user, room, 2))[-1]
        assert told.body.startswith("⏸️ Eine Nachricht kam an, während die Brücke gestoppt war"), told.body
        answer = run_owner(loop, exchange("Noch einmal", 3))
        assert answer.body == "Echo: Noch einmal"
        assert answer.decrypted

        user.tray_menu(QUIT_ENTRY)
        status = program.wait_exit(QUIT_S)
        assert status is not None, f"the program did not end within {QUIT_S:.0f} s of „Beenden“"
        assert status == 0, f"the program ended with status {status}:\n{program.output()[-6000:]}"
        assert program.sanitizer_reports() == [], program.output()[-6000:]
    finally:
        run_owner(loop, owner.close(), 30)
        loop.close()
