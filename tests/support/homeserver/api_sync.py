"""/sync and the filters a client may store for it."""
import json

from .errors import bad_param, not_found
from .routing import Call, Routes
from .stream import parse_token
from .sync import SyncParams, long_poll

routes = Routes()
DEFAULT_TIMELINE_LIMIT = 10


@routes.get("/sync")
async def sync(call: Call) -> dict:
    since = call.query("since")
    sync_filter = _sync_filter(call)
    params = SyncParams(
        since=parse_token(since) if since else None,
        full_state=call.query("full_state") == "true",
        timeline_limit=_timeline_limit(sync_filter),
        timeout_ms=max(0, call.int_query("timeout", 0)),
        ephemeral=_wants_ephemeral(sync_filter),
    )
    return await long_poll(call.hs, call.session, params)


def _sync_filter(call: Call) -> dict:
    """Of a filter, the timeline limit and whether room ephemeral events are wanted matter here; the rest
    is accepted and ignored."""
    text = call.query("filter")
    if text is None:
        return {}
    if text.lstrip().startswith("{"):
        try:
            sync_filter = json.loads(text)
        except ValueError:
            raise bad_param("filter is neither JSON nor a filter id") from None
    else:
        sync_filter = _stored_filter(call, text)
    if not isinstance(sync_filter, dict) or not isinstance(sync_filter.get("room", {}), dict):
        raise bad_param("filter has the wrong shape")
    return sync_filter


def _timeline_limit(sync_filter: dict) -> int:
    try:
        limit = sync_filter.get("room", {}).get("timeline", {}).get("limit", DEFAULT_TIMELINE_LIMIT)
    except AttributeError:
        raise bad_param("filter has the wrong shape") from None
    if not isinstance(limit, int) or limit < 0:
        raise bad_param("timeline limit must be a non-negative integer")
    return limit


def _wants_ephemeral(sync_filter: dict) -> bool:
    """False for a room ephemeral filter that excludes every type ("not_types": ["*"] or "types": [])."""
    ephemeral = sync_filter.get("room", {}).get("ephemeral", {})
    if not isinstance(ephemeral, dict):
        raise bad_param("filter has the wrong shape")
    return "*" not in ephemeral.get("not_types", []) and ephemeral.get("types") != []


def _stored_filter(call: Call, filter_id: str) -> dict:
    filters = call.hs.filters[call.user_id]
    if not filter_id.isdigit() or int(filter_id) >= len(filters):
        raise not_found(f"No filter {filter_id}")
    return filters[int(filter_id)]


@routes.post("/user/{user_id}/filter")
async def create_filter(call: Call) -> dict:
    call.require_self(call.arg("user_id"))
    filters = call.hs.filters[call.user_id]
    filters.append(await call.body())
    return {"filter_id": str(len(filters) - 1)}


@routes.get("/user/{user_id}/filter/{filter_id}")
async def get_filter(call: Call) -> dict:
    call.require_self(call.arg("user_id"))
    return _stored_filter(call, call.arg("filter_id"))
