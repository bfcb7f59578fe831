"""The owner's side of a fault run: numbered messages into the encrypted chat, each written down in the
ledger, and bounded waits for their answers."""
from nio import MegolmEvent, RoomMessageText

from homeserver import nio_client
from ledger import BUSY, ECHO, UNDECRYPTABLE, Ledger


class Conversation:
    def __init__(self, owner, room: str, ai_user: str):
        self.owner, self.room, self.ai_user = owner, room, ai_user
        self.ledger = Ledger()
        self._count = 0
        self._covers_before: dict[str, int] = {}

    async def send(self, label: str, *, bridge_up: bool, awaited: bool = False) -> str:
        self._count += 1
        text = f"Nachricht {self._count} ({label})"
        self.ledger.sent(text, bridge_up=bridge_up, awaited=awaited)
        self._covers_before[text] = self._covers()
        await self.owner.send(self.room, text)
        return text

    async def ask(self, label: str, attempts: int) -> str | None:
        """Sends a message while the bridge runs and waits for what becomes of it (see `outcome`)."""
        text = await self.send(label, bridge_up=True, awaited=True)
        return await self.outcome(text, attempts)

    async def outcome(self, text: str, attempts: int) -> str | None:
        """"answered", or "covered" once a busy reply or a key notice came after the message was sent;
        None if neither came in time."""
        def seen():
            if ECHO + text in self.bodies():
                return "answered"
            return "covered" if self._covers() > self._covers_before[text] else None
        try:
            await nio_client.sync_until(self.owner.client, seen, attempts=attempts)
        except TimeoutError:
            pass
        return seen()

    def _covers(self) -> int:
        bodies = self.bodies()
        return bodies.count(BUSY) + bodies.count(UNDECRYPTABLE)

    async def until_idle(self, attempts: int) -> None:
        """Until the AI's typing notice is off: the bridge ends it only once it is done with a message,
        so a message sent after that is never met by the busy reply."""
        room = self.owner.client.rooms[self.room]
        await nio_client.sync_until(self.owner.client, lambda: self.ai_user not in room.typing_users,
                                    attempts=attempts)

    async def settle(self, syncs: int) -> None:
        """A few more syncs, so that late answers (a second one, a notice) are counted too."""
        for _ in range(syncs):
            await nio_client.sync(self.owner.client, timeout_ms=1000)

    def bodies(self) -> list[str]:
        return [event.body for event in self.owner.messages_from(self.ai_user, self.room)
                if isinstance(event, RoomMessageText)]

    def undecryptable(self) -> int:
        """The AI account's messages the owner could not decrypt."""
        return sum(isinstance(event, MegolmEvent) for event in self.owner.messages_from(self.ai_user, self.room))

    def rotate_room_key(self) -> None:
        """The owner's next message starts a new Megolm session, whose key goes out with it."""
        self.owner.client.olm.outbound_group_sessions.pop(self.room, None)
