"""The server's whole in-memory state: accounts, sessions, rooms, account data and keys,
with the operations that change more than one of them."""
import hmac
import re
import secrets
import string
from collections import defaultdict
from dataclasses import dataclass, field

from . import totp
from .errors import AuthRequired, MatrixError, bad_param, forbidden, not_found
from .keys import KeyStore
from .rooms import MEMBER, SHARING, Event, Room, default_power_levels
from .stream import Stream

ROOM_VERSION = "10"
_PRIVATE = {"m.room.join_rules": {"join_rule": "invite"},
            "m.room.history_visibility": {"history_visibility": "shared"},
            "m.room.guest_access": {"guest_access": "can_join"}}
PRESETS = {
    "private_chat": _PRIVATE,
    "trusted_private_chat": _PRIVATE,  # differs only in the invitees' power level
    "public_chat": {"m.room.join_rules": {"join_rule": "public"},
                    "m.room.history_visibility": {"history_visibility": "shared"},
                    "m.room.guest_access": {"guest_access": "forbidden"}},
}
LOCALPART = re.compile(r"[a-z0-9._=/-]+")
AI_SUFFIX = "-ai"
PASSWORD_LOGIN = "m.login.password"
AUTH_FLOWS = [{"stages": [PASSWORD_LOGIN]}]


@dataclass
class User:
    user_id: str
    password: str | None  # None: no password log-in (AI accounts)
    totp_secret: str | None = None
    displayname: str | None = None
    avatar_url: str | None = None
    owner: str | None = None  # the person an AI account belongs to
    devices: dict[str, str | None] = field(default_factory=dict)  # device id → display name

    def profile(self) -> dict:
        return {key: value for key, value in (("displayname", self.displayname), ("avatar_url", self.avatar_url))
                if value is not None}


@dataclass(frozen=True)
class Session:
    user_id: str
    device_id: str
    token: str

    @property
    def device(self) -> tuple[str, str]:
        return self.user_id, self.device_id


@dataclass
class AuthSession:
    """One user-interactive authentication: for which operation, and who has proven their password in it."""
    operation: str
    authenticated: str | None = None


def _random(alphabet: str, length: int) -> str:
    return "".join(secrets.choice(alphabet) for _ in range(length))


class Homeserver:
    def __init__(self, server_name: str):
        self.server_name = server_name
        self.base_url = ""
        self.stream = Stream()
        self.keys = KeyStore(self.stream)
        self.users: dict[str, User] = {}
        self.sessions: dict[str, Session] = {}
        self.rooms: dict[str, Room] = {}
        # user → (room id or None for global, type) → (position, content)
        self.account_data: dict[str, dict[tuple[str | None, str], tuple[int, dict]]] = defaultdict(dict)
        self.forgotten: dict[str, dict[str, int]] = defaultdict(dict)  # user → room → position of the forget
        self.filters: dict[str, list[dict]] = defaultdict(list)
        self._transactions: dict[tuple, str] = {}
        self._set_up_auth()
        self._set_up_served()

    def _set_up_auth(self) -> None:
        self.auth_sessions: dict[str, AuthSession] = {}
        # Test switch: cross-signing uploads need user-interactive authentication even when Synapse would
        # let them through (the first upload, the same keys again), as Synapse did before Matrix 1.11.
        self.cross_signing_auth_always = False

    def _set_up_served(self) -> None:
        # Test control: events that one user's syncs serve in a room's timeline and no one else's, as a
        # hostile server could (user → (room id, event)); they are in no room's history.
        self.served: dict[str, list[tuple[str, Event]]] = defaultdict(list)

    def __setstate__(self, state: dict) -> None:
        self._set_up_auth()  # a state file from before these existed has none of them
        self._set_up_served()
        self.__dict__.update(state)

    # --- accounts -----------------------------------------------------------------------------------

    def user_id_for(self, name: str) -> str:
        return name if name.startswith("@") else f"@{name.lower()}:{self.server_name}"

    def user(self, user_id: str) -> User:
        user = self.users.get(user_id)
        if user is None:
            raise not_found(f"Unknown user {user_id}")
        return user

    def create_user(self, localpart: str, password: str | None, totp_secret: str | None = None,
                    owner: str | None = None) -> User:
        if not LOCALPART.fullmatch(localpart):
            raise MatrixError(400, "M_INVALID_USERNAME", f"Invalid user name {localpart!r}")
        user_id = self.user_id_for(localpart)
        if user_id in self.users:
            raise MatrixError(400, "M_USER_IN_USE", f"{user_id} already exists")
        user = User(user_id, password, totp_secret, displayname=localpart, owner=owner)
        self.users[user_id] = user
        return user

    def login(self, body: dict) -> Session:
        if body.get("type") != PASSWORD_LOGIN:
            raise MatrixError(400, "M_UNKNOWN", "Only m.login.password is supported")
        user = self.check_password(body)
        if user.totp_secret is not None:
            code = body.get("totp_code")
            if code is None:
                raise MatrixError(401, "M_TOTP_REQUIRED", "A TOTP code is required for this account")
            if not isinstance(code, str) or not totp.verify(user.totp_secret, code):
                raise MatrixError(401, "M_TOTP_INVALID", "Invalid TOTP code")
        return self.open_session(user.user_id, body.get("device_id"), body.get("initial_device_display_name"))

    def check_password(self, body: dict) -> User:
        """The user an m.login.password object names, if the password is theirs."""
        identifier = body.get("identifier")
        if identifier is None:
            name = body.get("user")  # the form before identifiers existed
        elif isinstance(identifier, dict) and identifier.get("type") == "m.id.user":
            name = identifier.get("user")
        else:
            raise MatrixError(400, "M_UNKNOWN", "Only m.id.user identifiers are supported")
        password = body.get("password")
        if not isinstance(name, str) or not isinstance(password, str):
            raise MatrixError(400, "M_BAD_JSON", "User and password must be strings")
        user = self.users.get(self.user_id_for(name))
        if user is None or user.password is None or not hmac.compare_digest(user.password.encode(), password.encode()):
            raise forbidden("Invalid username or password")
        return user

    def interactive_auth(self, session: Session, operation: str, auth) -> None:
        """Returns when `auth` proves the caller's password, in this request or earlier in the same
        authentication session; otherwise raises the 401 that starts or continues the exchange. Like
        Synapse: no `session` starts a new one, a wrong password is a 401 with the error merged in."""
        if auth is None:
            auth = {}
        if not isinstance(auth, dict):
            raise MatrixError(400, "M_BAD_JSON", "auth must be an object")
        session_id = auth.get("session")
        if session_id is None:
            session_id = secrets.token_urlsafe(18)
            self.auth_sessions[session_id] = AuthSession(operation)
        elif not isinstance(session_id, str) or session_id not in self.auth_sessions:
            raise MatrixError(400, "M_UNKNOWN", f"Unknown session ID: {session_id}")
        pending = self.auth_sessions[session_id]
        if pending.operation != operation:
            raise forbidden("Requested operation has changed during the UI authentication session.")

        challenge = {"session": session_id, "flows": AUTH_FLOWS, "params": {}}
        if "type" in auth:
            if auth["type"] != PASSWORD_LOGIN:
                raise MatrixError(400, "M_UNKNOWN", f"Unknown login type {auth['type']}")
            try:
                pending.authenticated = self.check_password(auth).user_id
            except MatrixError as error:
                if error.status != 403:
                    raise
                challenge.update(errcode=error.errcode, error=error.error)
            challenge["completed"] = [PASSWORD_LOGIN] if pending.authenticated else []
        if pending.authenticated is None:
            raise AuthRequired(challenge)
        if pending.authenticated != session.user_id:
            raise forbidden("Invalid auth")

    def open_session(self, user_id: str, device_id: str | None = None, device_name: str | None = None) -> Session:
        """A new access token on the given device, or on a new device."""
        user = self.user(user_id)
        device_id = device_id or _random(string.ascii_uppercase, 10)
        if device_id not in user.devices or device_name is not None:
            user.devices[device_id] = device_name
        session = Session(user_id, device_id, "syt_" + secrets.token_urlsafe(24))
        self.sessions[session.token] = session
        return session

    def authenticate(self, token: str | None) -> Session:
        if token is None:
            raise MatrixError(401, "M_MISSING_TOKEN", "Missing access token")
        session = self.sessions.get(token)
        if session is None:
            raise MatrixError(401, "M_UNKNOWN_TOKEN", "Invalid access token passed.", soft_logout=False)
        return session

    def revoke(self, token: str) -> bool:
        return self.sessions.pop(token, None) is not None

    def logout(self, session: Session, everywhere: bool = False) -> None:
        """Ends the device (or every device) of the session, its tokens and its keys."""
        user = self.user(session.user_id)
        ended = set(user.devices) if everywhere else {session.device_id}
        for token, other in list(self.sessions.items()):
            if other.user_id == session.user_id and other.device_id in ended:
                del self.sessions[token]
        for device_id in ended:
            user.devices.pop(device_id, None)
            self.keys.remove_device((session.user_id, device_id))

    def provision_ai(self, session: Session) -> Session:
        """Creates the owner's AI account on first use; every call gives it a new device and token,
        and earlier tokens of the AI account keep working."""
        owner = self.user(session.user_id)
        if owner.owner is not None:
            raise forbidden("An AI account cannot provision another AI account")
        localpart = owner.user_id[1:].split(":", 1)[0] + AI_SUFFIX
        ai_user = self.users.get(self.user_id_for(localpart))
        if ai_user is None:
            ai_user = self.create_user(localpart, password=None, owner=owner.user_id)
        elif ai_user.owner != owner.user_id:
            raise forbidden(f"{ai_user.user_id} is not an AI account of {owner.user_id}")
        return self.open_session(ai_user.user_id, device_name="ZELVO AI")

    def set_profile(self, user_id: str, **changes: str | None) -> None:
        """Like Synapse, a profile change is announced in every room the user has joined."""
        user = self.user(user_id)
        before = user.profile()
        for name, value in changes.items():
            setattr(user, name, value)
        if user.profile() == before:
            return
        for room in self.rooms.values():
            if room.membership(user_id) == "join":
                room.append(user_id, MEMBER, {"membership": "join", **user.profile()}, state_key=user_id)

    def devices_of(self, user_id: str) -> list[str]:
        user = self.users.get(user_id)
        return list(user.devices) if user else []

    # --- account data -----------------------------------------------------------------------------

    def put_account_data(self, user_id: str, event_type: str, content: dict, room_id: str | None = None) -> None:
        if room_id is not None:
            self.room(room_id)
        self.account_data[user_id][(room_id, event_type)] = (self.stream.advance(), content)

    def get_account_data(self, user_id: str, event_type: str, room_id: str | None = None) -> dict:
        entry = self.account_data[user_id].get((room_id, event_type))
        if entry is None:
            raise not_found("Account data not found")
        return entry[1]

    # --- rooms --------------------------------------------------------------------------------------

    def room(self, room_id: str) -> Room:
        room = self.rooms.get(room_id)
        if room is None:
            raise not_found(f"Unknown room {room_id}")
        return room

    def create_room(self, session: Session, body: dict) -> Room:
        creator = session.user_id
        preset = body.get("preset") or ("public_chat" if body.get("visibility") == "public" else "private_chat")
        if preset not in PRESETS:
            raise bad_param(f"Unknown preset {preset!r}")
        invitees = body.get("invite") or []
        initial_state = body.get("initial_state") or []
        if not isinstance(invitees, list) or not all(isinstance(user_id, str) for user_id in invitees):
            raise bad_param("invite must be a list of user ids")
        for invitee in invitees:
            if invitee == creator:
                raise bad_param("The creator cannot invite themself")
            self.user(invitee)
        if not isinstance(initial_state, list) or not all(
                isinstance(event, dict) and isinstance(event.get("type"), str) and event["type"] != MEMBER
                and isinstance(event.get("content"), dict) and isinstance(event.get("state_key", ""), str)
                for event in initial_state):
            raise bad_param("initial_state must be a list of state events other than memberships")

        room = Room(f"!{_random(string.ascii_letters, 18)}:{self.server_name}", self.stream)
        self.rooms[room.room_id] = room
        creation = {"room_version": ROOM_VERSION, **(body.get("creation_content") or {}), "creator": creator}
        room.append(creator, "m.room.create", creation, state_key="")
        room.append(creator, MEMBER, {"membership": "join", **self.user(creator).profile()}, state_key=creator)
        levels = default_power_levels(creator, invitees if preset == "trusted_private_chat" else [])
        levels.update(body.get("power_level_content_override") or {})
        room.append(creator, "m.room.power_levels", levels, state_key="")
        for event_type, content in PRESETS[preset].items():
            room.append(creator, event_type, content, state_key="")
        for event in initial_state:
            room.append(creator, event["type"], event["content"], state_key=event.get("state_key", ""))
        if "name" in body:
            room.append(creator, "m.room.name", {"name": body["name"]}, state_key="")
        if "topic" in body:
            room.append(creator, "m.room.topic", {"topic": body["topic"]}, state_key="")
        for invitee in invitees:
            room.invite(creator, invitee, self.user(invitee).profile(), bool(body.get("is_direct")))
        return room

    def join(self, user_id: str, room_id: str) -> Room:
        room = self.room(room_id)
        room.join(user_id, self.user(user_id).profile())
        return room

    def invite(self, sender: str, room_id: str, target: str) -> None:
        self.room(room_id).invite(sender, target, self.user(target).profile(), is_direct=False)

    def forget(self, user_id: str, room_id: str) -> None:
        room = self.room(room_id)
        if room.membership(user_id) in SHARING:
            raise MatrixError(400, "M_UNKNOWN", f"{user_id} is still in {room_id}; leave it first")
        self.forgotten[user_id][room_id] = self.stream.pos

    def is_forgotten(self, user_id: str, room: Room) -> bool:
        """A forget lasts until the user's membership changes again."""
        forgotten_at = self.forgotten[user_id].get(room.room_id)
        member = room.state.get((MEMBER, user_id))
        return forgotten_at is not None and (member is None or member.pos <= forgotten_at)

    def send_event(self, session: Session, room_id: str, event_type: str, txn_id: str, content: dict) -> str:
        """A repeated transaction id of the same device gives the first event's id and no second event."""
        key = ("send", session.user_id, session.device_id, room_id, event_type, txn_id)
        if key not in self._transactions:
            event = self.room(room_id).send(session.user_id, event_type, content, session.device, txn_id)
            self._transactions[key] = event.event_id
        return self._transactions[key]

    def send_to_device(self, session: Session, event_type: str, txn_id: str, messages: dict) -> None:
        key = ("to_device", session.user_id, session.device_id, event_type, txn_id)
        if key not in self._transactions:
            self.keys.send_to_device(session.user_id, event_type, messages, self.devices_of)
            self._transactions[key] = ""

    def serve_to(self, user_id: str, room_id: str, fields: dict) -> None:
        """Puts the event, as given, into the user's next sync of a room they have joined (test control)."""
        room = self.room(room_id)
        room.require_joined(user_id)
        event = Event(self.stream.advance(), {**fields, "room_id": room_id})
        self.served[user_id].append((room_id, event))

    def served_after(self, user_id: str, room_id: str, since: int | None) -> list[Event]:
        return [event for served_room, event in self.served.get(user_id, ())
                if served_room == room_id and (since is None or event.pos > since)]

    def shares_room(self, user_id: str, other: str) -> bool:
        return user_id == other or any(
            room.membership(user_id) in SHARING and room.membership(other) in SHARING
            for room in self.rooms.values())
