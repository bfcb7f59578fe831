"""The /_test/ control API, present only in test mode: users, the request log, faults,
token revocation, held-back to-device messages, the cross-signing authentication switch, events served
to one user only (a replayed or a forged one) and a read-only view of the server's state."""
import binascii
import copy

from aiohttp import web

from . import totp
from .errors import bad_param, not_found
from .faults import FaultInjector
from .request_log import RequestLog
from .rooms import client_event, now_ms
from .routing import json_object, json_response
from .state import Homeserver

CONTROL_PREFIX = "/_test"


def _secret(value) -> str | None:
    """`true` asks for a new secret; a string is taken as a base32 secret."""
    if value is None or value is False:
        return None
    secret = totp.new_secret() if value is True else value
    try:
        valid = isinstance(secret, str) and len(totp.decode_secret(secret)) > 0
    except binascii.Error:
        valid = False
    if not valid:
        raise bad_param("totp_secret must be true or a base32 text")
    return secret


def _is_int(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _forged_event(event) -> dict:
    """An event to serve as given: only what this server needs to put it into a timeline is checked."""
    if not isinstance(event, dict) or not isinstance(event.get("event_id"), str) \
            or not isinstance(event.get("type"), str) or not isinstance(event.get("sender"), str) \
            or not isinstance(event.get("content"), dict) or not _is_int(event.get("origin_server_ts")) \
            or "state_key" in event:
        raise bad_param("event must be an object with the strings event_id, type and sender, an object content "
                        "and an integer origin_server_ts, and no state_key")
    return copy.deepcopy(event)


def control_routes(hs: Homeserver, log: RequestLog, faults: FaultInjector) -> web.RouteTableDef:
    routes = web.RouteTableDef()

    @routes.post(CONTROL_PREFIX + "/users")
    async def create_user(request: web.Request) -> web.Response:
        body = await json_object(request)
        if not isinstance(body.get("username"), str) or not isinstance(body.get("password"), str):
            raise bad_param("username and password are required strings")
        user = hs.create_user(body["username"], body["password"], _secret(body.get("totp_secret")))
        answer = {"user_id": user.user_id}
        if user.totp_secret is not None:
            answer["totp_secret"] = user.totp_secret
        return json_response(answer)

    @routes.get(CONTROL_PREFIX + "/users/{user_id}")
    async def user_state(request: web.Request) -> web.Response:
        user = hs.user(request.match_info["user_id"])
        data = hs.account_data[user.user_id]
        return json_response({
            "user_id": user.user_id,
            "displayname": user.displayname,
            "owner": user.owner,
            "devices": {device_id: {
                "display_name": name,
                "device_keys": hs.keys.device_keys.get(user.user_id, {}).get(device_id),
                "one_time_keys": hs.keys.one_time.get((user.user_id, device_id), {}),
                "fallback_keys": {algorithm: {"key_id": key_id, "key": key, "used": used}
                                  for algorithm, (key_id, key, used)
                                  in hs.keys.fallback.get((user.user_id, device_id), {}).items()},
            } for device_id, name in user.devices.items()},
            "cross_signing_keys": hs.keys.cross_signing.keys.get(user.user_id, {}),
            "rooms": {room_id: room.membership(user.user_id) for room_id, room in hs.rooms.items()
                      if room.membership(user.user_id) is not None},
            "account_data": {event_type: content for (room_id, event_type), (_, content) in data.items()
                             if room_id is None},
            "room_account_data": _by_room(data),
        })

    @routes.get(CONTROL_PREFIX + "/users/{user_id}/totp")
    async def totp_code(request: web.Request) -> web.Response:
        user = hs.user(request.match_info["user_id"])
        if user.totp_secret is None:
            raise not_found(f"{user.user_id} has no TOTP secret")
        return json_response({"code": totp.current_code(user.totp_secret)})

    @routes.get(CONTROL_PREFIX + "/rooms/{room_id}")
    async def room_state(request: web.Request) -> web.Response:
        room = hs.room(request.match_info["room_id"])
        return json_response({
            "room_id": room.room_id,
            "events": [client_event(event) for event in room.events],
            "members": {user_id: room.membership(user_id) for user_id in room.members("join", "invite", "leave", "ban")},
        })

    @routes.post(CONTROL_PREFIX + "/rooms/{room_id}/replay")
    async def replay(request: web.Request) -> web.Response:
        body = await json_object(request)
        user_id, event_id = body.get("user_id"), body.get("event_id")
        timestamp = body.get("origin_server_ts", now_ms())
        if not isinstance(user_id, str) or not isinstance(event_id, str) or not _is_int(timestamp):
            raise bad_param("user_id and event_id must be strings, origin_server_ts an integer")
        room = hs.room(request.match_info["room_id"])
        original = next((event for event in room.events if event.event_id == event_id), None)
        if original is None:
            raise not_found(f"No event {event_id} in {room.room_id}")
        hs.serve_to(user_id, room.room_id, {**copy.deepcopy(original.fields), "origin_server_ts": timestamp})
        return json_response({"origin_server_ts": timestamp})

    @routes.post(CONTROL_PREFIX + "/rooms/{room_id}/inject")
    async def inject(request: web.Request) -> web.Response:
        body = await json_object(request)
        if not isinstance(body.get("user_id"), str):
            raise bad_param("user_id must be a string")
        hs.serve_to(body["user_id"], request.match_info["room_id"], _forged_event(body.get("event")))
        return json_response({})

    @routes.get(CONTROL_PREFIX + "/requests")
    async def requests(request: web.Request) -> web.Response:
        return json_response({"requests": log.entries})

    @routes.delete(CONTROL_PREFIX + "/requests")
    async def clear_requests(request: web.Request) -> web.Response:
        log.clear()
        return json_response({})

    @routes.post(CONTROL_PREFIX + "/faults")
    async def add_fault(request: web.Request) -> web.Response:
        return json_response({"fault_id": faults.add(await json_object(request)).fault_id})

    @routes.delete(CONTROL_PREFIX + "/faults")
    async def clear_faults(request: web.Request) -> web.Response:
        faults.clear()
        return json_response({})

    @routes.post(CONTROL_PREFIX + "/tokens/revoke")
    async def revoke(request: web.Request) -> web.Response:
        token = (await json_object(request)).get("access_token")
        if not isinstance(token, str) or not hs.revoke(token):
            raise not_found("No such access token")
        return json_response({})

    @routes.post(CONTROL_PREFIX + "/to_device/hold")
    async def hold_to_device(request: web.Request) -> web.Response:
        body = await json_object(request)
        discard = body.get("discard", False)
        if not isinstance(body.get("user_id"), str) or not isinstance(body.get("hold"), bool) \
                or not isinstance(discard, bool):
            raise bad_param("user_id must be a string, hold and discard true or false")
        return json_response({"released": hs.keys.hold_to_device(body["user_id"], body["hold"], discard)})

    @routes.post(CONTROL_PREFIX + "/cross_signing/auth")
    async def cross_signing_auth(request: web.Request) -> web.Response:
        always = (await json_object(request)).get("always")
        if not isinstance(always, bool):
            raise bad_param("always must be true or false")
        hs.cross_signing_auth_always = always
        return json_response({"always": always})

    return routes


def _by_room(data: dict) -> dict:
    rooms: dict[str, dict] = {}
    for (room_id, event_type), (_, content) in data.items():
        if room_id is not None:
            rooms.setdefault(room_id, {})[event_type] = content
    return rooms
