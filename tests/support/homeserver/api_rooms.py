"""Room endpoints: creation, membership, state, messages, typing, members and receipts."""
from .errors import MatrixError, bad_param, not_found
from .rooms import MEMBER, Room, client_event
from .routing import Call, Routes
from .stream import parse_token, token

routes = Routes()
DEFAULT_TYPING_TIMEOUT_MS = 30_000


def _room(call: Call) -> Room:
    return call.hs.room(call.arg("room_id"))


def _joined_room(call: Call) -> Room:
    room = _room(call)
    room.require_joined(call.user_id)
    return room


async def _target(call: Call) -> tuple[str, dict]:
    body = await call.body()
    if not isinstance(body.get("user_id"), str):
        raise MatrixError(400, "M_MISSING_PARAM", "user_id is required")
    return body["user_id"], body


@routes.post("/createRoom")
async def create_room(call: Call) -> dict:
    return {"room_id": call.hs.create_room(call.session, await call.body()).room_id}


@routes.post("/join/{room_id}")
@routes.post("/rooms/{room_id}/join")
async def join(call: Call) -> dict:
    room_id = call.arg("room_id")
    if not room_id.startswith("!"):
        raise not_found("Room aliases are not supported here")
    call.hs.join(call.user_id, room_id)
    return {"room_id": room_id}


@routes.post("/rooms/{room_id}/leave")
async def leave(call: Call) -> dict:
    _room(call).leave(call.user_id)
    return {}


@routes.post("/rooms/{room_id}/forget")
async def forget(call: Call) -> dict:
    call.hs.forget(call.user_id, call.arg("room_id"))
    return {}


@routes.post("/rooms/{room_id}/invite")
async def invite(call: Call) -> dict:
    target, _ = await _target(call)
    call.hs.invite(call.user_id, call.arg("room_id"), target)
    return {}


@routes.post("/rooms/{room_id}/kick")
async def kick(call: Call) -> dict:
    target, body = await _target(call)
    _room(call).kick(call.user_id, target, body.get("reason"))
    return {}


@routes.post("/rooms/{room_id}/ban")
async def ban(call: Call) -> dict:
    target, body = await _target(call)
    _room(call).ban(call.user_id, target, body.get("reason"))
    return {}


@routes.get("/rooms/{room_id}/state")
async def room_state(call: Call) -> list:
    room = _joined_room(call)
    return [client_event(event, call.session.device) for event in sorted(room.state.values(), key=lambda e: e.pos)]


@routes.get("/rooms/{room_id}/state/{type}")
@routes.get("/rooms/{room_id}/state/{type}/{state_key:.*}")
async def state_event(call: Call) -> dict:
    content = _joined_room(call).state_content(call.arg("type"), call.request.match_info.get("state_key", ""))
    if content is None:
        raise not_found("Event not found.")
    return content


@routes.put("/rooms/{room_id}/state/{type}")
@routes.put("/rooms/{room_id}/state/{type}/{state_key:.*}")
async def put_state(call: Call) -> dict:
    event = _room(call).put_state(call.user_id, call.arg("type"), call.request.match_info.get("state_key", ""),
                                  await call.body())
    return {"event_id": event.event_id}


@routes.put("/rooms/{room_id}/send/{type}/{txn_id}")
async def send(call: Call) -> dict:
    event_id = call.hs.send_event(call.session, call.arg("room_id"), call.arg("type"), call.arg("txn_id"),
                                  await call.body())
    return {"event_id": event_id}


@routes.put("/rooms/{room_id}/typing/{user_id}")
async def typing(call: Call) -> dict:
    call.require_self(call.arg("user_id"))
    body = await call.body()
    timeout = body.get("timeout", DEFAULT_TYPING_TIMEOUT_MS)
    if not isinstance(body.get("typing"), bool) or not isinstance(timeout, int):
        raise MatrixError(400, "M_BAD_JSON", "typing must be a boolean and timeout an integer")
    _room(call).set_typing(call.user_id, body["typing"], timeout)
    return {}


@routes.get("/rooms/{room_id}/members")
async def members(call: Call) -> dict:
    room = _joined_room(call)
    only, never = call.query("membership"), call.query("not_membership")
    return {"chunk": [
        client_event(event, call.session.device)
        for (kind, _), event in room.state.items()
        if kind == MEMBER and only in (None, event.membership) and event.membership != never
    ]}


@routes.get("/rooms/{room_id}/joined_members")
async def joined_members(call: Call) -> dict:
    room = _joined_room(call)
    return {"joined": {
        user_id: {"display_name": content.get("displayname"), "avatar_url": content.get("avatar_url")}
        for user_id in room.members("join")
        for content in [room.state_content(MEMBER, user_id)]
    }}


@routes.get("/rooms/{room_id}/messages")
async def messages(call: Call) -> dict:
    """Pagination tokens are stream positions: from `s<n>` backwards means events at n and before."""
    visible = _room(call).visible_events(call.user_id)
    direction = call.query("dir", "b")
    if direction not in ("b", "f"):
        raise bad_param("dir must be b or f")
    limit = max(0, call.int_query("limit", 10))
    start_text = call.query("from")
    start = parse_token(start_text) if start_text else (call.hs.stream.pos if direction == "b" else 0)
    if direction == "b":
        candidates = [event for event in reversed(visible) if event.pos <= start]
    else:
        candidates = [event for event in visible if event.pos > start]
    chunk = candidates[:limit]
    answer = {"chunk": [client_event(event, call.session.device) for event in chunk], "start": token(start)}
    if chunk and len(chunk) < len(candidates):
        answer["end"] = token(chunk[-1].pos - 1 if direction == "b" else chunk[-1].pos)
    return answer


@routes.post("/rooms/{room_id}/receipt/{receipt_type}/{event_id}")
@routes.post("/rooms/{room_id}/read_markers")
async def read_marker(call: Call) -> dict:
    """Accepted from members and otherwise ignored: nothing here depends on read state."""
    _joined_room(call)
    await call.body()
    return {}


@routes.get("/joined_rooms")
async def joined_rooms(call: Call) -> dict:
    return {"joined_rooms": [room_id for room_id, room in call.hs.rooms.items()
                             if room.membership(call.user_id) == "join"]}
