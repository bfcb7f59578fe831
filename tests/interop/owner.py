"""The bridge's owner as a real Matrix client: one matrix-nio device, encrypting, with its own store,
recording every message it receives (decrypted or not) and every room key sent to it."""
from nio import MegolmEvent, RoomMessageText, RoomPreset

from homeserver import nio_client

PASSWORD = "owner-pw"
ENCRYPTION = {"type": "m.room.encryption", "state_key": "", "content": {"algorithm": "m.megolm.v1.aes-sha2"}}
SYNC_ATTEMPTS = 30
SYNC_TIMEOUT_MS = 1000


class OwnerDevice:
    def __init__(self, server, username: str, store_dir):
        store_dir.mkdir(parents=True, exist_ok=True)
        self.client = nio_client.make_client(server.url, server.gateway_key, username, store_path=str(store_dir))
        self.received: list = []  # RoomMessageText and MegolmEvent, with .room_id set
        self.room_keys: list[dict] = []  # contents of the m.room_key events this device received
        self.client.add_event_callback(self._on_message, (RoomMessageText, MegolmEvent))

    def _on_message(self, room, event) -> None:
        event.room_id = room.room_id
        self.received.append(event)

    def _record_room_keys(self) -> None:
        # nio keeps no m.room_key content once it has made an inbound session of it.
        machine = self.client.olm
        handle = machine._handle_room_key_event

        def recording(sender, sender_key, payload):
            self.room_keys.append({"sender": sender, **payload["content"]})
            return handle(sender, sender_key, payload)
        machine._handle_room_key_event = recording

    @property
    def user_id(self) -> str:
        return self.client.user_id

    @property
    def token(self) -> str:
        return self.client.access_token

    async def login(self) -> None:
        await nio_client.login(self.client, PASSWORD)
        self._record_room_keys()
        await nio_client.sync(self.client)

    def restore(self, user_id: str, device_id: str, token: str) -> None:
        """Takes up an earlier session of this store (no request): its Olm account and room keys."""
        self.client.restore_login(user_id, device_id, token)
        self._record_room_keys()

    async def close(self) -> None:
        await self.client.close()

    async def sync_until(self, condition) -> None:
        await nio_client.sync_until(self.client, condition, attempts=SYNC_ATTEMPTS, timeout_ms=SYNC_TIMEOUT_MS)

    async def create_direct_chat(self, invitee: str) -> str:
        created = nio_client.checked(await self.client.room_create(
            preset=RoomPreset.private_chat, is_direct=True, invite=[invitee], initial_state=[ENCRYPTION]))
        await self.sync_until(lambda: created.room_id in self.client.rooms)
        return created.room_id

    async def join_invitation(self, known: tuple[str, ...] = ()) -> str:
        """Waits for an invitation to a room not among `known`, joins it and gives its room ID."""
        def invitations():
            return [room_id for room_id in self.client.invited_rooms if room_id not in known]
        await self.sync_until(invitations)
        room_id = invitations()[0]
        nio_client.checked(await self.client.join(room_id))
        await self.sync_until(lambda: room_id in self.client.rooms)
        return room_id

    def membership(self, room_id: str, user_id: str) -> str | None:
        room = self.client.rooms.get(room_id)
        if room is None:
            return None
        if user_id in room.invited_users:
            return "invite"
        return "join" if user_id in room.users else None

    async def send(self, room_id: str, text: str) -> str:
        """Sends an m.text message and gives its event ID."""
        return await nio_client.send_text(self.client, room_id, text)

    def messages_from(self, sender: str, room_id: str) -> list:
        return [event for event in self.received if event.sender == sender and event.room_id == room_id]

    def sessions_of(self, sender: str, room_id: str) -> list:
        """This device's inbound Megolm session of each undecryptable message of the sender in the room
        (None where it has none): what reached it by any way, m.room_key or forwarded."""
        store = self.client.olm.inbound_group_store
        return [store.get(room_id, event.sender_key, event.session_id)
                for event in self.messages_from(sender, room_id) if isinstance(event, MegolmEvent)]

    async def receive(self, sender: str, room_id: str, count: int) -> list[RoomMessageText]:
        """Syncs until `count` messages of the sender arrived in the room; every one must have decrypted."""
        await self.sync_until(lambda: len(self.messages_from(sender, room_id)) >= count)
        messages = self.messages_from(sender, room_id)
        undecryptable = [event for event in messages if isinstance(event, MegolmEvent)]
        assert not undecryptable, f"{self.client.device_id} could not decrypt {undecryptable}"
        return messages
