"""The real program on a desktop, used as a person would: sign in, choose Ollama, start the bridge, get an
encrypted answer from the AI account, then stop and start it from the tray and the window in turn (both
always saying what their switch does), hear of a message written while it was stopped, and quit. It must end with
status 0 and without a sanitizer report (the sanitizer build runs this test)."""
import asyncio

import pytest

from owner import PASSWORD, OwnerDevice
from program import TOGGLE_ENTRY, User

OWNER = "desktopowner"
OWNER_PHASE_S = 180.0


@pytest.fixture(scope="module", autouse=True)
def owner_account(server):
    server.create_user(OWNER, PASSWORD)


def run_owner(loop, step, timeout: float = OWNER_PHASE_S):
    return loop.run_until_complete(asyncio.wait_for(step, timeout))


def test_sign_in_chat_and_tray_from_start_to_quit(server, ollama, desktop, program, tmp_path):
    loop = asyncio.new_event_loop()
    owner = OwnerDevice(server, OWNER, tmp_path / "owner-store")
    try:
        user = User(desktop, program)
        user.sign_in_and_start(OWNER, PASSWORD, ollama.url)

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

        user.quit()
    finally:
        run_owner(loop, owner.close(), 30)
        loop.close()
