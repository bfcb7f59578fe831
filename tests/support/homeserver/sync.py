"""The answer of /sync: everything that changed for one device after a stream position, and the long poll."""
import asyncio
from dataclasses import dataclass

from .errors import MatrixError
from .rooms import MEMBER, SHARING, Event, Room, client_event, stripped
from .state import Homeserver, Session
from .stream import token

INVITE_STATE_TYPES = ("m.room.create", "m.room.join_rules", "m.room.name", "m.room.topic",
                      "m.room.avatar", "m.room.canonical_alias", "m.room.encryption")


@dataclass
class SyncParams:
    since: int | None
    full_state: bool
    timeline_limit: int
    timeout_ms: int
    ephemeral: bool = True  # room ephemeral events (typing); a filter may exclude them


async def long_poll(hs: Homeserver, session: Session, params: SyncParams) -> dict:
    """Answers at once when there is news (or no `since`); otherwise waits for news until the timeout."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + params.timeout_ms / 1000
    while True:
        pos = hs.stream.pos
        answer, news = _build(hs, session, params)
        remaining = deadline - loop.time()
        if news or params.since is None or params.full_state or remaining <= 0:
            return answer
        await hs.stream.wait_beyond(pos, remaining)


def _build(hs: Homeserver, session: Session, params: SyncParams) -> tuple[dict, bool]:
    since = params.since
    rooms: dict[str, dict] = {"join": {}, "invite": {}, "leave": {}}
    for room in hs.rooms.values():
        membership = room.membership(session.user_id)
        if membership == "join":
            kind, section = "join", _joined(hs, room, session, params)
        elif membership == "invite":
            kind, section = "invite", _invited(room, session, params)
        elif membership in ("leave", "ban"):
            kind, section = "leave", _left(hs, room, session, params)
        else:
            continue
        if section is not None:
            rooms[kind][room.room_id] = section
    account_data = [{"type": event_type, "content": content}
                    for (room_id, event_type), (pos, content) in hs.account_data[session.user_id].items()
                    if room_id is None and (since is None or pos > since)]
    to_device = hs.keys.inbox(session.device, since)
    device_lists = _device_lists(hs, session.user_id, since)
    answer = {
        "next_batch": token(hs.stream.pos),
        "rooms": rooms,
        "account_data": {"events": account_data},
        "to_device": {"events": to_device},
        "device_lists": device_lists,
        "device_one_time_keys_count": hs.keys.counts(session.device),
        "device_unused_fallback_key_types": hs.keys.unused_fallback_types(session.device),
        "presence": {"events": []},
    }
    news = any(rooms.values()) or account_data or to_device or device_lists["changed"] or device_lists["left"]
    return answer, bool(news)


def _timeline(events: list[Event], limit: int, viewer: tuple[str, str], start: int) -> dict:
    shown = events[-limit:] if limit > 0 else []
    return {
        "events": [client_event(event, viewer, with_room_id=False) for event in shown],
        "limited": len(shown) < len(events),
        "prev_batch": token(shown[0].pos - 1 if shown else start),
    }


def _joined(hs: Homeserver, room: Room, session: Session, params: SyncParams) -> dict | None:
    user_id, since, viewer = session.user_id, params.since, session.device
    # A client that has just joined (or asks for it) gets the room's whole state.
    fresh = since is None or params.full_state or room.state[(MEMBER, user_id)].pos > since
    events = room.events if since is None else room.events_after(since)
    served = hs.served_after(user_id, room.room_id, since)
    if served:
        events = sorted(events + served, key=lambda event: event.pos)
    timeline = _timeline(events, params.timeline_limit, viewer, hs.stream.pos)
    in_timeline = {event["event_id"] for event in timeline["events"]}
    state = [client_event(event, viewer, with_room_id=False)
             for event in sorted(room.state.values(), key=lambda event: event.pos)
             if event.event_id not in in_timeline and (fresh or event.pos > since)]
    ephemeral = []
    # Filtered out, a typing change is no news either: the long poll goes on waiting, as on Synapse.
    if params.ephemeral and ((since is not None and room.typing_pos > since) or (fresh and room.typing)):
        ephemeral.append({"type": "m.typing", "content": {"user_ids": sorted(room.typing)}})
    account_data = [{"type": event_type, "content": content}
                    for (room_id, event_type), (pos, content) in hs.account_data[user_id].items()
                    if room_id == room.room_id and (fresh or pos > since)]
    if not (fresh or timeline["events"] or state or ephemeral or account_data):
        return None
    joined, invited = room.members("join"), room.members("invite")
    return {
        "timeline": timeline,
        "state": {"events": state},
        "ephemeral": {"events": ephemeral},
        "account_data": {"events": account_data},
        "summary": {
            "m.joined_member_count": len(joined),
            "m.invited_member_count": len(invited),
            "m.heroes": [member for member in joined + invited if member != user_id][:5],
        },
    }


def _invited(room: Room, session: Session, params: SyncParams) -> dict | None:
    invite = room.state[(MEMBER, session.user_id)]
    if params.since is not None and not params.full_state and invite.pos <= params.since:
        return None
    events = [stripped(room.state[(event_type, "")]) for event_type in INVITE_STATE_TYPES
              if (event_type, "") in room.state]
    inviter = room.state.get((MEMBER, invite.sender))
    if inviter is not None:
        events.append(stripped(inviter))
    events.append(client_event(invite, with_room_id=False))
    return {"invite_state": {"events": events}}


def _left(hs: Homeserver, room: Room, session: Session, params: SyncParams) -> dict | None:
    """Reported once, in the first incremental sync after the departure, unless forgotten."""
    member = room.state[(MEMBER, session.user_id)]
    if params.since is None or member.pos <= params.since or hs.is_forgotten(session.user_id, room):
        return None
    try:
        visible = room.visible_events(session.user_id)
    except MatrixError:  # never joined: a rejected invitation shows only the rejection
        visible = [member]
    events = [event for event in visible if event.pos > params.since]
    return {"timeline": _timeline(events, params.timeline_limit, session.device, hs.stream.pos),
            "state": {"events": []}}


def _device_lists(hs: Homeserver, user_id: str, since: int | None) -> dict:
    """Users whose devices the client must (re)query, and users it no longer shares a room with.
    A first sync has none: the client queries everyone it meets anyway."""
    if since is None:
        return {"changed": [], "left": []}
    changed = {other for other in hs.keys.users_changed_since(since) if hs.shares_room(user_id, other)}
    changed |= hs.keys.private_changes_since(user_id, since)  # own user-signing key, users one has signed
    left = set()

    def note(other: str, arrived: bool) -> None:
        if other == user_id:
            return
        if arrived and hs.shares_room(user_id, other):
            changed.add(other)
        elif not arrived and not hs.shares_room(user_id, other):
            left.add(other)

    for room in hs.rooms.values():
        own = room.state.get((MEMBER, user_id))
        if own is None or (own.membership not in SHARING and own.pos <= since):
            continue  # the user was not in this room at any time after `since`
        for event in room.events_after(since):
            if event.type != MEMBER:
                continue
            arrived = event.membership in SHARING and event.prev_membership not in SHARING
            departed = event.membership not in SHARING and event.prev_membership in SHARING
            if not (arrived or departed):
                continue
            if event.state_key == user_id:
                for other in room.members(*SHARING):
                    note(other, arrived)
            else:
                note(event.state_key, arrived)
    return {"changed": sorted(changed), "left": sorted(left)}
