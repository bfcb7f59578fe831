"""One room: its events, current state, membership rules, power levels and typing notices."""
import asyncio
import bisect
import json
import secrets
import time
from dataclasses import dataclass

from .errors import MatrixError, forbidden
from .stream import Stream

MEMBER = "m.room.member"
# Memberships under which two users count as sharing a room, so each must learn of the other's devices.
SHARING = ("join", "invite")
MAX_TYPING_MS = 120_000

# Synapse refuses (413 M_TOO_LARGE, nothing stored) an event whose canonical JSON, as it would be stored and
# sent over federation, is longer than this many bytes (synapse.api.constants.MAX_PDU_SIZE, checked by
# event_auth._check_size_limits on len(encode_canonical_json(event.get_pdu_json()))).
MAX_PDU_SIZE = 65_536
_EVENT_ID = "$" + "A" * 43  # room version 4 and later: "$" and the unpadded URL-safe base64 of a SHA-256
# The allowance: what Synapse's PDU carries and this server's events lack, each at the largest Synapse gives a
# message or non-membership state event in a room of version 10, so that an event measured here is never
# smaller than Synapse's. Together with the signature below it adds 860 bytes plus the server name's length;
# a quiet room's real PDU is about 440 bytes smaller (one prev event, a small depth).
_PDU_ALLOWANCE = {
    "auth_events": [_EVENT_ID] * 3,  # create, power levels and the sender's membership (auth_types_for_event)
    "prev_events": [_EVENT_ID] * 10,  # Synapse cites at most 10 forward extremities (get_prev_events_for_room)
    "depth": 2 ** 53 - 1,  # its cap, MAX_DEPTH
    "hashes": {"sha256": "A" * 43},  # unpadded base64 of a SHA-256
}
_SIGNATURE = {"ed25519:a_AAAA": "A" * 86}  # the key ID Synapse generates; unpadded base64 of 64 bytes


def canonical_json(value) -> bytes:
    """Matrix canonical JSON, as Synapse's encode_canonical_json: sorted keys, no spaces, non-ASCII as raw UTF-8."""
    # surrogatepass: a lone surrogate from a client's \ud800 escape is measured, not a crash.
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode("utf-8", "surrogatepass")


def pdu_size(fields: dict) -> int:
    """Bytes of the event as Synapse would measure it. Event IDs of version-10 rooms are not part of the PDU;
    its unsigned holds age_ts (the creation time) and replaces_state, while prev_content only reaches clients."""
    pdu = {key: value for key, value in fields.items() if key not in ("event_id", "unsigned")}
    unsigned = {"age_ts": fields["origin_server_ts"]}
    if "replaces_state" in fields.get("unsigned", {}):
        unsigned["replaces_state"] = fields["unsigned"]["replaces_state"]
    pdu["unsigned"] = unsigned
    pdu["signatures"] = {fields["sender"].split(":", 1)[1]: _SIGNATURE}
    pdu.update(_PDU_ALLOWANCE)
    return len(canonical_json(pdu))


def now_ms() -> int:
    return int(time.time() * 1000)


@dataclass
class Event:
    pos: int
    fields: dict
    origin: tuple[str, str] | None = None  # (user_id, device_id) of the sending device
    txn_id: str | None = None

    @property
    def event_id(self) -> str:
        return self.fields["event_id"]

    @property
    def sender(self) -> str:
        return self.fields["sender"]

    @property
    def type(self) -> str:
        return self.fields["type"]

    @property
    def content(self) -> dict:
        return self.fields["content"]

    @property
    def state_key(self) -> str | None:
        return self.fields.get("state_key")

    @property
    def membership(self) -> str | None:
        return self.content.get("membership") if self.type == MEMBER else None

    @property
    def prev_membership(self) -> str | None:
        return self.fields.get("unsigned", {}).get("prev_content", {}).get("membership")


def client_event(event: Event, viewer: tuple[str, str] | None = None, *, with_room_id: bool = True) -> dict:
    """The event as a client sees it; only the sending device sees its own transaction id."""
    fields = dict(event.fields)
    unsigned = dict(fields.pop("unsigned", {}))
    unsigned["age"] = max(0, now_ms() - fields["origin_server_ts"])
    if event.txn_id is not None and viewer == event.origin:
        unsigned["transaction_id"] = event.txn_id
    if not with_room_id:
        del fields["room_id"]
    fields["unsigned"] = unsigned
    return fields


def stripped(event: Event) -> dict:
    return {key: event.fields[key] for key in ("type", "state_key", "content", "sender")}


def default_power_levels(creator: str, peers: list[str]) -> dict:
    return {
        "users": {creator: 100, **{peer: 100 for peer in peers}},
        "users_default": 0,
        "events": {
            "m.room.name": 50,
            "m.room.power_levels": 100,
            "m.room.history_visibility": 100,
            "m.room.canonical_alias": 50,
            "m.room.avatar": 50,
            "m.room.tombstone": 100,
            "m.room.server_acl": 100,
            "m.room.encryption": 100,
        },
        "events_default": 0,
        "state_default": 50,
        "ban": 50,
        "kick": 50,
        "redact": 50,
        "invite": 0,
    }


class Room:
    def __init__(self, room_id: str, stream: Stream):
        self.room_id = room_id
        self.events: list[Event] = []
        self.state: dict[tuple[str, str], Event] = {}
        self.typing: dict[str, asyncio.TimerHandle] = {}
        self.typing_pos = 0
        self._stream = stream

    def __getstate__(self) -> dict:
        # Typing notices are timers of the running process and end with it.
        return {**self.__dict__, "typing": {}}

    # --- reading -------------------------------------------------------------------------------

    def state_content(self, event_type: str, state_key: str = "") -> dict | None:
        event = self.state.get((event_type, state_key))
        return event.content if event else None

    def membership(self, user_id: str) -> str | None:
        event = self.state.get((MEMBER, user_id))
        return event.membership if event else None

    def members(self, *memberships: str) -> list[str]:
        return [key for (kind, key), event in self.state.items()
                if kind == MEMBER and event.membership in memberships]

    def power(self, user_id: str) -> int:
        levels = self.state_content("m.room.power_levels")
        if levels is None:  # only while the room is being created
            return 100 if user_id == self._creator() else 0
        return int(levels.get("users", {}).get(user_id, levels.get("users_default", 0)))

    def required_power(self, event_type: str, is_state: bool) -> int:
        levels = self.state_content("m.room.power_levels") or {}
        default = levels.get("state_default", 50) if is_state else levels.get("events_default", 0)
        return int(levels.get("events", {}).get(event_type, default))

    def events_after(self, pos: int) -> list[Event]:
        return self.events[bisect.bisect_right(self.events, pos, key=lambda event: event.pos):]

    def visible_events(self, user_id: str) -> list[Event]:
        """History is shared with members; former members see it up to their departure."""
        membership = self.membership(user_id)
        if membership == "join":
            return list(self.events)
        if membership in ("leave", "ban") and self._ever_joined(user_id):
            until = self.state[(MEMBER, user_id)].pos
            return [event for event in self.events if event.pos <= until]
        raise forbidden(f"{user_id} may not read the events of {self.room_id}.")

    def require_joined(self, user_id: str) -> None:
        if self.membership(user_id) != "join":
            raise forbidden(f"{user_id} is not in room {self.room_id}.")

    # --- writing without checks (room creation, server-made events) -------------------------------

    def append(self, sender: str, event_type: str, content: dict, *, state_key: str | None = None,
               origin: tuple[str, str] | None = None, txn_id: str | None = None) -> Event:
        return self._record(self._draft(sender, event_type, content, state_key), origin, txn_id)

    def _draft(self, sender: str, event_type: str, content: dict, state_key: str | None) -> dict:
        fields = {
            "event_id": "$" + secrets.token_urlsafe(32),
            "room_id": self.room_id,
            "sender": sender,
            "type": event_type,
            "content": content,
            "origin_server_ts": now_ms(),
        }
        if state_key is not None:
            fields["state_key"] = state_key
            previous = self.state.get((event_type, state_key))
            if previous is not None:
                fields["unsigned"] = {"prev_content": previous.content, "replaces_state": previous.event_id}
        return fields

    def _record(self, fields: dict, origin: tuple[str, str] | None, txn_id: str | None) -> Event:
        state_key = fields.get("state_key")
        # Waiting syncs wake only after this call returns, so they find the event in place.
        event = Event(self._stream.advance(), fields, origin, txn_id)
        self.events.append(event)
        if state_key is not None:
            self.state[(fields["type"], state_key)] = event
        return event

    # --- writing as a client, under the room's rules ----------------------------------------------

    def send(self, sender: str, event_type: str, content: dict, origin: tuple[str, str], txn_id: str) -> Event:
        return self._client_write(sender, event_type, content, None, origin, txn_id)

    def put_state(self, sender: str, event_type: str, state_key: str, content: dict) -> Event:
        if event_type == MEMBER:
            raise forbidden("Membership changes go through the membership endpoints.")
        return self._client_write(sender, event_type, content, state_key, None, None)

    def _client_write(self, sender: str, event_type: str, content: dict, state_key: str | None,
                      origin: tuple[str, str] | None, txn_id: str | None) -> Event:
        # Synapse's order: not a member 403, then too large 413, then too little power 403.
        self.require_joined(sender)
        fields = self._draft(sender, event_type, content, state_key)
        if pdu_size(fields) > MAX_PDU_SIZE:
            raise MatrixError(413, "M_TOO_LARGE", "event too large")
        is_state = state_key is not None
        self._require_power(sender, self.required_power(event_type, is_state),
                            f"{'set' if is_state else 'send'} {event_type}")
        return self._record(fields, origin, txn_id)

    def join(self, user_id: str, profile: dict) -> None:
        membership = self.membership(user_id)
        if membership == "join":
            return
        if membership == "ban":
            raise forbidden(f"{user_id} is banned from {self.room_id}.")
        public = (self.state_content("m.room.join_rules") or {}).get("join_rule") == "public"
        if membership != "invite" and not public:
            raise forbidden(f"{user_id} is not invited to {self.room_id}.")
        self.append(user_id, MEMBER, {"membership": "join", **profile}, state_key=user_id)

    def leave(self, user_id: str) -> None:
        if self.membership(user_id) not in SHARING:
            raise forbidden(f"{user_id} is not in room {self.room_id}.")
        self._change_membership(user_id, user_id, {"membership": "leave"})

    def invite(self, sender: str, target: str, profile: dict, is_direct: bool) -> None:
        self.require_joined(sender)
        self._require_power(sender, self._level("invite", 0), "invite")
        membership = self.membership(target)
        if membership == "invite":
            return
        if membership in ("join", "ban"):
            raise forbidden(f"{target} is already in {self.room_id} ({membership}).")
        content = {"membership": "invite", **profile}
        if is_direct:
            content["is_direct"] = True
        self.append(sender, MEMBER, content, state_key=target)

    def kick(self, sender: str, target: str, reason: str | None) -> None:
        if self.membership(target) not in SHARING:
            raise forbidden(f"{target} is not in room {self.room_id}.")
        self._moderate(sender, target, "kick", {"membership": "leave"}, reason)

    def ban(self, sender: str, target: str, reason: str | None) -> None:
        self._moderate(sender, target, "ban", {"membership": "ban"}, reason)

    def set_typing(self, user_id: str, typing: bool, timeout_ms: int) -> None:
        self.require_joined(user_id)
        was_typing = self._stop_typing(user_id)
        if typing:
            delay = min(max(timeout_ms, 0), MAX_TYPING_MS) / 1000
            self.typing[user_id] = asyncio.get_running_loop().call_later(delay, self._typing_expired, user_id)
        if was_typing != typing:
            self.typing_pos = self._stream.advance()

    # --- helpers --------------------------------------------------------------------------------

    def _creator(self) -> str | None:
        create = self.state.get(("m.room.create", ""))
        return create.sender if create else None

    def _ever_joined(self, user_id: str) -> bool:
        return any(event.membership == "join" and event.state_key == user_id for event in self.events)

    def _level(self, name: str, default: int) -> int:
        return int((self.state_content("m.room.power_levels") or {}).get(name, default))

    def _require_power(self, user_id: str, needed: int, action: str) -> None:
        if self.power(user_id) < needed:
            raise forbidden(f"{user_id} lacks the power to {action} in {self.room_id}.")

    def _moderate(self, sender: str, target: str, level_name: str, content: dict, reason: str | None) -> None:
        self.require_joined(sender)
        self._require_power(sender, self._level(level_name, 50), level_name)
        if self.power(target) >= self.power(sender):
            raise forbidden(f"{sender} may not {level_name} {target}.")
        if reason:
            content["reason"] = reason
        self._change_membership(sender, target, content)

    def _change_membership(self, sender: str, target: str, content: dict) -> None:
        if self._stop_typing(target):
            self.typing_pos = self._stream.advance()
        self.append(sender, MEMBER, content, state_key=target)

    def _stop_typing(self, user_id: str) -> bool:
        handle = self.typing.pop(user_id, None)
        if handle is None:
            return False
        handle.cancel()
        return True

    def _typing_expired(self, user_id: str) -> None:
        if self.typing.pop(user_id, None) is not None:
            self.typing_pos = self._stream.advance()
