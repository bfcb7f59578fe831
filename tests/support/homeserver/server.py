"""Assembles the aiohttp application and starts it on loopback."""
import os

from aiohttp import web

from . import api_account, api_keys, api_rooms, api_sync
from .control import CONTROL_PREFIX, control_routes
from .faults import FaultInjector
from .middleware import gateway, injecting, matrix_errors, recording
from .request_log import RequestLog
from .routing import HOMESERVER
from .state import Homeserver

HOST = "127.0.0.1"
# Long-polling syncs would hold a shutdown up for their whole timeout; they are cancelled after this.
SHUTDOWN_GRACE_SECONDS = 0.25


def create_app(hs: Homeserver, gateway_key: str, test_mode: bool) -> web.Application:
    def exempt(request: web.Request) -> bool:
        return test_mode and request.path.startswith(CONTROL_PREFIX + "/")

    middlewares = [gateway(gateway_key, exempt), matrix_errors]
    log, faults = RequestLog(), FaultInjector()
    if test_mode:
        middlewares = [recording(log, exempt), injecting(faults, exempt), *middlewares]
    app = web.Application(middlewares=middlewares)
    app[HOMESERVER] = hs
    for table in (api_account.unprefixed, api_account.routes, api_sync.routes, api_rooms.routes, api_keys.routes):
        table.add_to(app)
    if test_mode:
        app.add_routes(control_routes(hs, log, faults))
    return app


async def start(*, port: int, server_name: str, gateway_key: str, test_mode: bool) -> tuple[web.AppRunner, dict]:
    """Listens on loopback and gives the runner and the start-up line's content."""
    hs = Homeserver(server_name)
    runner = web.AppRunner(create_app(hs, gateway_key, test_mode), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, HOST, port, shutdown_timeout=SHUTDOWN_GRACE_SECONDS)
    await site.start()
    hs.base_url = f"http://{HOST}:{runner.addresses[0][1]}"
    return runner, {
        "url": hs.base_url,
        "gateway_key": gateway_key,
        "control": hs.base_url + CONTROL_PREFIX if test_mode else None,
        "server_name": server_name,
        "pid": os.getpid(),
    }
