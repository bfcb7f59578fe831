"""End-to-end encryption endpoints: keys upload, query and claim, cross-signing keys and signatures,
and to-device messages."""
from typing import Callable

from .errors import MatrixError
from .routing import Call, Routes

routes = Routes()


def _per_user(body: dict, member: str, entry_ok: Callable[[object], bool]) -> dict:
    value = body.get(member)
    if not isinstance(value, dict) or not all(entry_ok(entry) for entry in value.values()):
        raise MatrixError(400, "M_BAD_JSON", f"{member} must map user ids to the expected objects")
    return value


def _maps_to(kind: type) -> Callable[[object], bool]:
    return lambda entry: isinstance(entry, dict) and all(isinstance(item, kind) for item in entry.values())


@routes.post("/keys/upload")
async def upload(call: Call) -> dict:
    return {"one_time_key_counts": call.hs.keys.upload(call.session.device, await call.body())}


@routes.post("/keys/query")
async def query(call: Call) -> dict:
    requested = _per_user(await call.body(), "device_keys",
                          lambda entry: isinstance(entry, list) and all(isinstance(item, str) for item in entry))
    return {**call.hs.keys.query(requested, call.user_id), "failures": {}}


@routes.post("/keys/device_signing/upload")
async def upload_cross_signing_keys(call: Call) -> dict:
    """As Synapse since Matrix 1.11: setting cross-signing up needs no user-interactive authentication,
    replacing a key does, and uploading the stored keys again is a harmless repetition."""
    hs, body = call.hs, await call.body()
    cross_signing = hs.keys.cross_signing
    differs = cross_signing.differs(call.user_id, body)
    replaces = differs and cross_signing.key(call.user_id, "master") is not None
    if replaces or hs.cross_signing_auth_always:
        hs.interactive_auth(call.session, "keys/device_signing/upload", body.get("auth"))
    if differs:
        hs.keys.upload_cross_signing(call.user_id, body)
    return {}


@routes.post("/keys/signatures/upload")
async def upload_signatures(call: Call) -> dict:
    return {"failures": call.hs.keys.upload_signatures(call.user_id, await call.body())}


@routes.post("/keys/claim")
async def claim(call: Call) -> dict:
    requested = _per_user(await call.body(), "one_time_keys", _maps_to(str))
    return {"one_time_keys": call.hs.keys.claim(requested), "failures": {}}


@routes.put("/sendToDevice/{type}/{txn_id}")
async def send_to_device(call: Call) -> dict:
    messages = _per_user(await call.body(), "messages", _maps_to(dict))
    call.hs.send_to_device(call.session, call.arg("type"), call.arg("txn_id"), messages)
    return {}
