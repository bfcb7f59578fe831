"""The owner's encrypted terminal chat with the AI account on the local development homeserver.

Reads the homeserver's details from build/dev/homeserver.json (written by scripts/run), signs in as the
owner with matrix-nio, joins the AI account's invitation to its direct chat, prints what the AI writes
("KI: …") and that it is writing, and sends what is typed: lines that arrive together (a paste) are one
message, as is a line ending in a backslash with the lines after it. The nio store and the session stay
in build/dev/chat-store/, so a later start is the same device with the same keys."""
import argparse
import asyncio
import json
import sys
import threading
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPOSITORY / "tests" / "support"))

from aiohttp import ClientError  # noqa: E402
from nio import ErrorResponse, MegolmEvent, RoomMessageText, TypingNoticeEvent  # noqa: E402

from homeserver import nio_client  # noqa: E402

SYNC_TIMEOUT_MS = 5000
SESSION_FILE = "session.json"
# Lines closer together than this came in one go (a paste): nobody types a line and Enter that fast,
# and a terminal hands a pasted text over at once, line after line.
PASTE_GAP_S = 0.15
QUIT = "/quit"


def arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="scripts/chat", add_help=False,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Verschlüsselter Chat im Terminal mit dem KI-Konto auf dem lokalen Entwicklungs-Homeserver.\n\n"
                    "Eine Zeile mit Enter ist eine Nachricht. Mehrzeilig: Text einfügen — Zeilen, die auf einmal\n"
                    "ankommen, gehen als eine Nachricht —, oder eine Zeile mit \\ beenden, dann gehört die nächste\n"
                    "Zeile noch dazu. Solange die KI antwortet, zeigt der Chat „KI schreibt …“.\n"
                    f"{QUIT} oder Strg-D beendet den Chat, Strg-C ebenso.")
    parser.add_argument("-h", "--help", action="help", help="diese Hilfe zeigen und beenden")
    parser.add_argument("--config", type=Path, default=REPOSITORY / "build" / "dev" / "homeserver.json",
                        help="Homeserver-Angaben von scripts/run (Vorgabe: %(default)s)")
    parser.add_argument("--store", type=Path, default=REPOSITORY / "build" / "dev" / "chat-store",
                        help="Verzeichnis für Schlüssel und Sitzung (Vorgabe: %(default)s)")
    return parser.parse_args()


def ai_account_of(owner: str) -> str:
    localpart, server_name = owner[1:].split(":", 1)
    return f"@{localpart}-ai:{server_name}"


def say(text: str) -> None:
    print(text, flush=True)


class Chat:
    def __init__(self, config: dict, store: Path):
        self.config = config
        self.owner = config["owner"]["user_id"]
        self.ai = ai_account_of(self.owner)
        self.store = store
        self.client = self.new_client()
        self.room_id: str | None = None
        self.joined_invitation: str | None = None
        self.listening = False  # what the first sync brings is history, not news
        self.ai_typing = False

    def new_client(self):
        client = nio_client.make_client(self.config["url"], self.config["gateway_key"], self.owner,
                                        store_path=str(self.store))
        client.add_event_callback(self.on_message, (RoomMessageText, MegolmEvent))
        client.add_ephemeral_callback(self.on_typing, TypingNoticeEvent)
        return client

    async def sign_in(self) -> None:
        """Takes up the stored session while its token works, else signs in as a new device."""
        session_file = self.store / SESSION_FILE
        if session_file.exists():
            session = json.loads(session_file.read_text())
            self.client.restore_login(session["user_id"], session["device_id"], session["access_token"])
            if not isinstance(await self.client.whoami(), ErrorResponse):
                return
            await self.client.close()
            self.client = self.new_client()  # a client keeps the store of the device it loaded first
        await nio_client.login(self.client, self.config["owner"]["password"])
        session_file.touch(mode=0o600)
        session_file.write_text(json.dumps({"user_id": self.client.user_id, "device_id": self.client.device_id,
                                            "access_token": self.client.access_token}))

    def on_message(self, room, event) -> None:
        if not self.listening or room.room_id != self.room_id or event.sender != self.ai:
            return
        if isinstance(event, MegolmEvent):
            say("KI: [verschlüsselte Nachricht, auf diesem Gerät nicht entschlüsselbar]")
        else:
            say(f"KI: {event.body}")

    def on_typing(self, room, event) -> None:
        typing = self.ai in event.users
        if self.listening and room.room_id == self.room_id and typing and not self.ai_typing:
            say("KI schreibt …")
        self.ai_typing = typing

    async def join_invitations(self) -> bool:
        for room_id, room in list(self.client.invited_rooms.items()):
            if room.inviter == self.ai:
                nio_client.checked(await self.client.join(room_id))
                self.joined_invitation = room_id
        return self.joined_invitation is not None

    def choose_room(self) -> None:
        """A newly joined invitation of the AI account is its new chat (after a reset, say); else the chat
        stays where it is while the AI account is in it; else any room shared with the AI account."""
        rooms = self.client.rooms
        if self.joined_invitation in rooms:
            chosen, self.joined_invitation = self.joined_invitation, None
        elif self.room_id in rooms and self.ai in rooms[self.room_id].users:
            return
        else:
            shared = [room_id for room_id, room in rooms.items()
                      if self.ai in room.users and self.ai not in room.invited_users]
            chosen = shared[-1] if shared else None
        if chosen is not None and chosen != self.room_id:
            say(f"Chat mit {self.ai} ({chosen}). Schreib los.")
        self.room_id = chosen

    async def keep_in_sync(self) -> None:
        await nio_client.sync(self.client)
        if await self.join_invitations():
            await nio_client.sync(self.client)  # brings the joined room's state
        self.choose_room()
        if self.room_id is None:
            say(f"Noch kein Chat mit {self.ai} — warte auf eine Einladung (läuft die Brücke?).")
        self.listening = True
        while True:
            await nio_client.sync(self.client, SYNC_TIMEOUT_MS)
            await self.join_invitations()
            self.choose_room()

    async def send(self, line: str) -> None:
        if self.room_id is None:
            say("Noch kein Chat mit der KI — Nachricht nicht gesendet.")
            return
        await nio_client.send_text(self.client, self.room_id, line)


def typed_lines(loop: asyncio.AbstractEventLoop) -> asyncio.Queue:
    """Lines from stdin, read on a thread of their own; None marks the end of input."""
    lines: asyncio.Queue = asyncio.Queue()

    def read() -> None:
        for line in sys.stdin:
            loop.call_soon_threadsafe(lines.put_nowait, line.rstrip("\n"))
        loop.call_soon_threadsafe(lines.put_nowait, None)
    threading.Thread(target=read, daemon=True).start()
    return lines


async def next_message(lines: asyncio.Queue) -> str | None:
    """The next message typed or pasted: the lines that followed each other within PASTE_GAP_S, and those
    after a line ending in a backslash (which is dropped), without empty lines at its start and end.
    None once input has ended."""
    line = await lines.get()
    if line is None:
        return None
    parts: list[str] = []
    while True:
        continued = line.endswith("\\")
        parts.append(line[:-1] if continued else line)
        try:
            line = await (lines.get() if continued else asyncio.wait_for(lines.get(), PASTE_GAP_S))
        except asyncio.TimeoutError:
            break
        if line is None:
            lines.put_nowait(None)  # the end of input, for the next call
            break
    return "\n".join(parts).strip("\n")


class HomeserverGone(Exception):
    """The homeserver stopped answering (scripts/run ended, say); `signed_in` tells whether it ever did."""

    def __init__(self, signed_in: bool):
        super().__init__()
        self.signed_in = signed_in


# What nio lets through once its few retries of a request have failed: the connection refused or cut
# off, or no answer in time.
UNREACHABLE = (ClientError, asyncio.TimeoutError)


async def chat(config: dict, store: Path) -> None:
    store.mkdir(parents=True, exist_ok=True)
    session = Chat(config, store)
    syncing: asyncio.Task | None = None
    try:
        await session.sign_in()
        say(f"Angemeldet als {session.owner} (Gerät {session.client.device_id}).")
        syncing = asyncio.create_task(session.keep_in_sync())
        lines = typed_lines(asyncio.get_running_loop())
        while True:
            message_task = asyncio.create_task(next_message(lines))
            done, _ = await asyncio.wait({message_task, syncing}, return_when=asyncio.FIRST_COMPLETED)
            if syncing in done:
                message_task.cancel()
                syncing.result()  # a failed sync ends the chat with its error
            text = message_task.result()
            if text is None or text.strip() == QUIT:
                break
            if text.strip():
                await session.send(text)
    except UNREACHABLE as error:
        raise HomeserverGone(signed_in=syncing is not None) from error
    finally:
        if syncing is not None:
            # A sync that failed while a send did is answered here, not reported as never retrieved.
            syncing.cancel()
            await asyncio.gather(syncing, return_exceptions=True)
        await session.client.close()


def main() -> int:
    args = arguments()
    try:
        config = json.loads(args.config.read_text())
    except FileNotFoundError:
        print(f"Keine Homeserver-Angaben in {args.config} — zuerst scripts/run starten.", file=sys.stderr)
        return 1
    try:
        asyncio.run(chat(config, args.store))
    except KeyboardInterrupt:
        pass
    except HomeserverGone as gone:
        if gone.signed_in:
            print("Der Homeserver ist nicht mehr erreichbar — der Chat endet.", file=sys.stderr)
        else:
            print(f"Der Homeserver unter {config['url']} ist nicht erreichbar — läuft scripts/run?", file=sys.stderr)
        return 1
    except nio_client.NioError as error:
        print(f"Fehler: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
