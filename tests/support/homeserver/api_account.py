"""Log-in and sessions, profiles, account data, and ZELVO's provisioning of AI accounts."""
from .errors import MatrixError, not_found
from .routing import Call, Routes

routes = Routes()
unprefixed = Routes(prefixes=("",))

SUPPORTED_VERSIONS = ["r0.6.1", "v1.1", "v1.2", "v1.3", "v1.4", "v1.5", "v1.6"]
PROFILE_FIELDS = ("displayname", "avatar_url")


@unprefixed.get("/_matrix/client/versions", auth=False)
async def versions(call: Call) -> dict:
    return {"versions": SUPPORTED_VERSIONS, "unstable_features": {}}


@routes.get("/login", auth=False)
async def login_flows(call: Call) -> dict:
    return {"flows": [{"type": "m.login.password"}]}


@routes.post("/login", auth=False)
async def login(call: Call) -> dict:
    session = call.hs.login(await call.body())
    return {"user_id": session.user_id, "access_token": session.token,
            "device_id": session.device_id, "home_server": call.hs.server_name}


@routes.post("/logout")
async def logout(call: Call) -> dict:
    call.hs.logout(call.session)
    return {}


@routes.post("/logout/all")
async def logout_all(call: Call) -> dict:
    call.hs.logout(call.session, everywhere=True)
    return {}


@routes.get("/account/whoami")
async def whoami(call: Call) -> dict:
    return {"user_id": call.user_id, "device_id": call.session.device_id, "is_guest": False}


@routes.get("/pushrules/")
async def push_rules(call: Call) -> dict:
    """No push rules: nothing here notifies. matrix-js-sdk syncs only once it has read them."""
    return {"global": {kind: [] for kind in ("override", "content", "room", "sender", "underride")}}


@routes.get("/profile/{user_id}", auth=False)
async def profile(call: Call) -> dict:
    return call.hs.user(call.arg("user_id")).profile()


def _profile_field(call: Call) -> str:
    field = call.arg("field")
    if field not in PROFILE_FIELDS:
        raise not_found(f"Unknown profile field {field}")
    return field


@routes.get("/profile/{user_id}/{field}", auth=False)
async def profile_field(call: Call) -> dict:
    field = _profile_field(call)
    return {field: getattr(call.hs.user(call.arg("user_id")), field)}


@routes.put("/profile/{user_id}/{field}")
async def set_profile_field(call: Call) -> dict:
    field = _profile_field(call)
    call.require_self(call.arg("user_id"))
    value = (await call.body()).get(field)
    if value is not None and not isinstance(value, str):
        raise MatrixError(400, "M_BAD_JSON", f"{field} must be a string")
    call.hs.set_profile(call.user_id, **{field: value})
    return {}


@routes.get("/user/{user_id}/account_data/{type}")
@routes.get("/user/{user_id}/rooms/{room_id}/account_data/{type}")
async def account_data(call: Call) -> dict:
    call.require_self(call.arg("user_id"))
    return call.hs.get_account_data(call.user_id, call.arg("type"), call.request.match_info.get("room_id"))


@routes.put("/user/{user_id}/account_data/{type}")
@routes.put("/user/{user_id}/rooms/{room_id}/account_data/{type}")
async def set_account_data(call: Call) -> dict:
    call.require_self(call.arg("user_id"))
    call.hs.put_account_data(call.user_id, call.arg("type"), await call.body(),
                             call.request.match_info.get("room_id"))
    return {}


@unprefixed.post("/_zelvo/ai/provision")
async def provision(call: Call) -> dict:
    session = call.hs.provision_ai(call.session)
    return {"user_id": session.user_id, "access_token": session.token, "homeserver": call.hs.base_url}
