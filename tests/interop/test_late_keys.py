"""Owner messages whose room key comes late or not at all: answered once the key arrived, its session asked
for with m.room_key_request and taken from the owner's own device, or, when the key never comes (also
across a restart) or comes only after a restart, one notice in the chat instead of silence."""
from nio import RoomKeyRequest, RoomKeyRequestCancellation

from encrypted_chat import chat_with_joined_bridge, encrypted_bridge, owner_device, run, stderr_line
from homeserver import nio_client

NO_KEY = "not decrypted: no key"
LATE_DECRYPTED = "decrypted once its key arrived"
KEY_REQUESTED = "requested from"
NOTICE = "⚠️ Eine Nachricht konnte nicht entschlüsselt werden — bitte sende sie noch einmal."
INTERRUPTED = "⚠️ Die Brücke wurde unterbrochen — deine Nachricht wurde nicht beantwortet. Bitte sende sie noch einmal."
GIVE_UP_S = 60
# Syncs of one second that cover the give-up wait and a restart.
LONG_SYNC_ATTEMPTS = GIVE_UP_S + 40


def hold_keys_of(server, user_id: str) -> None:
    server.control("POST", "/to_device/hold", {"user_id": user_id, "hold": True})


def release_keys_of(server, user_id: str, *, discard: bool = False) -> int:
    return server.control("POST", "/to_device/hold", {"user_id": user_id, "hold": False, "discard": discard})["released"]


class KeyForwarding:
    """The owner's nio device answering the AI device's key requests the way a client answers its own
    user's: with an m.forwarded_room_key over Olm. nio handles only its own user's requests and drops
    other users' unseen, so this hooks in where it reads them."""

    def __init__(self, owner):
        self.owner = owner
        self.requests: list[RoomKeyRequest] = []
        self.cancellations: list[RoomKeyRequestCancellation] = []
        machine = owner.client.olm
        handle = machine._handle_key_requests

        def recording(event):
            if event.sender != owner.user_id:
                self._on_request(event)
            return handle(event)
        machine._handle_key_requests = recording

    def _on_request(self, event) -> None:
        if isinstance(event, RoomKeyRequestCancellation):
            self.cancellations.append(event)
            return
        self.requests.append(event)
        olm = self.owner.client.olm
        group_session = olm.inbound_group_store.get(event.room_id, event.sender_key, event.session_id)
        device = self.owner.client.device_store[event.sender][event.requesting_device_id]
        session = olm.session_store.get(device.curve25519)
        olm.outgoing_to_device_messages.append(
            olm._encrypt_forwarding_key(event.room_id, group_session, session, device))


async def chat_with_a_held_message(server, launch, owner, text: str):
    """Starts the bridge and its chat with the owner, then sends `text` with the AI device's to-device
    messages held back, until the bridge has seen the message without its key. Gives (ai, bridge, room)."""
    ai, bridge = encrypted_bridge(server, launch, owner)
    room = await chat_with_joined_bridge(owner, ai["user_id"])
    hold_keys_of(server, ai["user_id"])
    await owner.send(room, text)
    stderr_line(bridge, NO_KEY)
    return ai, bridge, room


async def first_reply(owner, ai_user: str, room: str) -> None:
    """Waits for the first message of the AI account, through the give-up wait at most."""
    await nio_client.sync_until(owner.client, lambda: owner.messages_from(ai_user, room), attempts=LONG_SYNC_ATTEMPTS)


def ai_messages(server, room: str, ai_user: str) -> list[str]:
    events = server.control("GET", f"/rooms/{room}")["events"]
    return [event["event_id"] for event in events if event["sender"] == ai_user and event["type"] == "m.room.encrypted"]


def test_a_message_whose_key_comes_in_a_later_sync_is_answered_once(server, ollama, launch, owner_name, tmp_path):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, bridge, room = await chat_with_a_held_message(server, launch, owner, "Spät")
            ai_user = ai["user_id"]
            seen["released"] = release_keys_of(server, ai_user)
            await owner.receive(ai_user, room, 1)
            stderr_line(bridge, LATE_DECRYPTED)
            # The next answer follows right after the first: nothing was answered twice in between.
            await owner.send(room, "Danach")
            seen["answers"] = [message.body for message in await owner.receive(ai_user, room, 2)]
            seen["ai messages"] = len(ai_messages(server, room, ai_user))

    run(scenario())
    assert seen["released"] >= 1
    assert seen["answers"] == ["Echo: Spät", "Echo: Danach"]
    assert ollama.prompts == ["Spät", "Danach"]
    assert seen["ai messages"] == 2


def test_a_lost_key_is_asked_for_and_taken_from_the_owners_device(server, ollama, launch, owner_name, tmp_path):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            forwarding = KeyForwarding(owner)
            ai, bridge, room = await chat_with_a_held_message(server, launch, owner, "Verloren")
            ai_user = ai["user_id"]
            seen["lost"] = release_keys_of(server, ai_user, discard=True)
            await first_reply(owner, ai_user, room)
            seen["answers"] = [message.body for message in await owner.receive(ai_user, room, 1)]
            await nio_client.sync_until(owner.client, lambda: forwarding.cancellations, attempts=10)
            seen["requests"] = forwarding.requests
            seen["cancellations"] = forwarding.cancellations
            seen["session"] = owner.client.olm.outbound_group_sessions[room].id
            stderr_line(bridge, KEY_REQUESTED)

    run(scenario())
    assert seen["lost"] >= 1
    assert seen["answers"] == ["Echo: Verloren"]
    assert ollama.prompts == ["Verloren"]
    [request] = seen["requests"]
    assert request.session_id == seen["session"]
    assert request.algorithm == "m.megolm.v1.aes-sha2"
    [cancellation] = seen["cancellations"]
    assert cancellation.request_id == request.request_id


def test_a_key_that_never_comes_ends_in_one_notice_even_across_a_restart(
        server, ollama, launch, owner_name, tmp_path):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, bridge, room = await chat_with_a_held_message(server, launch, owner, "Nie lesbar")
            ai_user = ai["user_id"]
            release_keys_of(server, ai_user, discard=True)
            # The kept message outlives the bridge; the restarted one gives it up and says so.
            assert bridge.stop() == 0
            restarted = launch(ai, owner.user_id)
            restarted.wait_running()
            await first_reply(owner, ai_user, room)
            seen["answers"] = [message.body for message in await owner.receive(ai_user, room, 1)]
            seen["ai messages"] = len(ai_messages(server, room, ai_user))

    run(scenario())
    assert seen["answers"] == [NOTICE]
    assert ollama.prompts == []
    assert seen["ai messages"] == 1


def test_a_key_that_comes_only_after_a_restart_ends_in_one_notice(server, ollama, launch, owner_name, tmp_path):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, bridge, room = await chat_with_a_held_message(server, launch, owner, "Vor dem Neustart")
            ai_user = ai["user_id"]
            # The key waits at the homeserver while the bridge is down and reaches the next run, whose
            # start the message predates: that run does not answer it, but must not keep quiet either.
            assert bridge.stop() == 0
            release_keys_of(server, ai_user)
            restarted = launch(ai, owner.user_id)
            restarted.wait_running()
            stderr_line(restarted, LATE_DECRYPTED)
            await owner.send(room, "Danach")
            seen["answers"] = [message.body for message in await owner.receive(ai_user, room, 2)]
            seen["ai messages"] = len(ai_messages(server, room, ai_user))

    run(scenario())
    assert seen["answers"] == [INTERRUPTED, "Echo: Danach"]
    assert ollama.prompts == ["Danach"]
    assert seen["ai messages"] == 2
