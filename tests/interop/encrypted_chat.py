"""Helpers of the tests in which the owner, with matrix-nio devices, talks to the bridge in an
end-to-end-encrypted direct chat: a bounded scenario, the owner's devices, the bridge with encryption,
and what the homeserver and the bridge's stderr show afterwards."""
import asyncio
from contextlib import asynccontextmanager

from homeserver.testing import MatrixUser
from owner import OwnerDevice
from peers import provision

ENCRYPTED = "Ende-zu-Ende verschlüsselt"
# The bridge's store in its store directory.
STORE_FILE = "zelvo_bridge_sync.db"
SCENARIO_BOUND_S = 120
# What the bridge logs on stderr when it drops something in the encrypted chat.
PLAINTEXT_DROPPED = "Unencrypted event in an encrypted room not passed on"
ROOM_KEY_REFUSED = "room key from an unverified device"
# What the bridge says, once per run, in an unencrypted room of the owner's instead of answering.
PLAIN_ROOM_NOTICE = ("🔒 Die KI antwortet nur im verschlüsselten Chat — Nachrichten in diesem unverschlüsselten "
                     "Raum werden nicht weitergegeben.")


def refused_session_notice(device_id: str) -> str:
    """What the owner reads once per run when a session of theirs without a display name is refused."""
    return (f"⚠️ Deine Sitzung {device_id} ist nicht verifiziert — ihre Nachrichten werden nicht weitergegeben. "
            "Verifiziere sie von einer anderen, schon verifizierten Sitzung aus und sende die Nachricht dann noch "
            "einmal.")


def run(scenario) -> None:
    asyncio.run(asyncio.wait_for(scenario, SCENARIO_BOUND_S))


@asynccontextmanager
async def owner_device(server, username: str, store_dir, session: tuple | None = None, kind=OwnerDevice):
    """The owner's nio device, logged in (or taking up `session` from its store), closed at the end."""
    device = kind(server, username, store_dir)
    try:
        if session:
            device.restore(*session)
        else:
            await device.login()
        yield device
    finally:
        await device.close()


def encrypted_bridge(server, launch, owner: OwnerDevice, **options):
    """A new AI account of the owner's, and the bridge on it, running with encryption."""
    ai = provision(server, owner.token)
    bridge = launch(ai, owner.user_id, **options)
    assert bridge.wait_running() == ENCRYPTED
    return ai, bridge


async def chat_with_joined_bridge(owner: OwnerDevice, ai_user: str) -> str:
    """The owner's new encrypted direct chat, once the bridge has joined it."""
    room = await owner.create_direct_chat(ai_user)
    await owner.sync_until(lambda: owner.membership(room, ai_user) == "join")
    return room


async def exchange(owner: OwnerDevice, ai_user: str, room: str, text: str) -> list[str]:
    """Sends `text` and waits for one more message of the AI account; gives the bodies of all of them.
    The bridge handles a room's events in order, so any earlier event it was going to answer has been."""
    before = len(owner.messages_from(ai_user, room))
    await owner.send(room, text)
    return [message.body for message in await owner.receive(ai_user, room, before + 1)]


def owners_token(server, owner: OwnerDevice) -> MatrixUser:
    """The owner's account used past nio's encryption, as anyone holding the token (or the server) could."""
    return MatrixUser(server, owner.user_id, owner.token, owner.client.device_id)


def room_events(server, room: str) -> list[dict]:
    return server.control("GET", f"/rooms/{room}")["events"]


def requests_of(server, token: str) -> list[dict]:
    bearer = f"Bearer {token}"
    return [entry for entry in server.requests()
            if any(name.lower() == "authorization" and value == bearer for name, value in entry["headers"])]


def stderr_line(bridge, *parts: str) -> str:
    """Waits (bounded) for a line of the bridge's stderr holding all the parts, and gives it."""
    _, line = bridge.stderr.wait(lambda text: all(part in text for part in parts), f"stderr line with {parts}")
    return line
