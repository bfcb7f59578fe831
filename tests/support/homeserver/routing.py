"""Route tables for the client API: handlers get a `Call` and return a JSON object or raise `MatrixError`."""
import json
from dataclasses import dataclass
from typing import Awaitable, Callable

from aiohttp import web

from .errors import MatrixError
from .state import Homeserver, Session

CLIENT_PREFIXES = ("/_matrix/client/v3", "/_matrix/client/r0")  # matrix-nio still speaks r0
HOMESERVER = "homeserver"  # the app key of the Homeserver state


def json_response(body, status: int = 200) -> web.Response:
    # Like Synapse: "application/json" without a charset parameter.
    return web.Response(status=status, body=json.dumps(body, ensure_ascii=False).encode(),
                        content_type="application/json")


async def json_object(request: web.Request) -> dict:
    """The request's JSON object; an empty body counts as {}."""
    raw = await request.read()
    if not raw.strip():
        return {}
    try:
        body = json.loads(raw)
    except ValueError:
        raise MatrixError(400, "M_NOT_JSON", "Content not JSON.") from None
    if not isinstance(body, dict):
        raise MatrixError(400, "M_BAD_JSON", "Content must be a JSON object.")
    return body


@dataclass
class Call:
    hs: Homeserver
    request: web.Request
    session: Session | None

    @property
    def user_id(self) -> str:
        return self.session.user_id

    def arg(self, name: str) -> str:
        return self.request.match_info[name]

    def query(self, name: str, default: str | None = None) -> str | None:
        return self.request.query.get(name, default)

    def int_query(self, name: str, default: int) -> int:
        text = self.request.query.get(name)
        if text is None:
            return default
        try:
            return int(text)
        except ValueError:
            raise MatrixError(400, "M_INVALID_PARAM", f"{name} must be an integer") from None

    async def body(self) -> dict:
        return await json_object(self.request)

    def require_self(self, user_id: str) -> None:
        if user_id != self.user_id:
            raise MatrixError(403, "M_FORBIDDEN", f"{self.user_id} cannot act for {user_id}")


Handler = Callable[[Call], Awaitable[dict | web.StreamResponse]]


def access_token(request: web.Request) -> str | None:
    header = request.headers.get("Authorization")
    if header is not None:
        scheme, _, token = header.partition(" ")
        return token.strip() if scheme.lower() == "bearer" and token.strip() else None
    return request.query.get("access_token")


class Routes:
    """Handlers under a set of path prefixes; `auth` handlers see the caller's session."""

    def __init__(self, prefixes: tuple[str, ...] = CLIENT_PREFIXES):
        self._prefixes = prefixes
        self._entries: list[tuple[str, str, Handler, bool]] = []

    def route(self, method: str, path: str, *, auth: bool = True):
        def register(handler: Handler) -> Handler:
            self._entries.append((method, path, handler, auth))
            return handler
        return register

    def get(self, path: str, *, auth: bool = True):
        return self.route("GET", path, auth=auth)

    def post(self, path: str, *, auth: bool = True):
        return self.route("POST", path, auth=auth)

    def put(self, path: str, *, auth: bool = True):
        return self.route("PUT", path, auth=auth)

    def add_to(self, app: web.Application) -> None:
        for method, path, handler, auth in self._entries:
            for prefix in self._prefixes:
                app.router.add_route(method, prefix + path, _adapt(handler, auth))


def _adapt(handler: Handler, auth: bool):
    async def serve(request: web.Request) -> web.StreamResponse:
        hs = request.app[HOMESERVER]
        session = hs.authenticate(access_token(request)) if auth else None
        result = await handler(Call(hs, request, session))
        return result if isinstance(result, web.StreamResponse) else json_response(result)
    return serve
