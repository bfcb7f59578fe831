"""Assembles the aiohttp application and starts it on loopback."""
import os
from pathlib import Path

from aiohttp import web

from . import api_account, api_keys, api_rooms, api_sync, persistence
from .control import CONTROL_PREFIX, control_routes
from .faults import FaultInjector
from .middleware import gateway, injecting, matrix_errors, recording, saving
from .request_log import RequestLog
from .routing import HOMESERVER
from .state import Homeserver

HOST = "127.0.0.1"
# Long-polling syncs would hold a shutdown up for their whole timeout; they are cancelled after this.
SHUTDOWN_GRACE_SECONDS = 0.25


def create_app(hs: Homeserver, gateway_key: str, test_mode: bool, state_file: Path | None = None) -> web.Application:
    def exempt(request: web.Request) -> bool:
        return test_mode and request.path.startswith(CONTROL_PREFIX + "/")

    middlewares = [gateway(gateway_key, exempt), matrix_errors]
    log, faults = RequestLog(), FaultInjector()
    if test_mode:
        middlewares = [recording(log, exempt), injecting(faults, exempt), *middlewares]
    if state_file is not None:
        middlewares.insert(0, saving(lambda: persistence.save(hs, state_file)))
    app = web.Application(middlewares=middlewares)
    if state_file is not None:
        async def save_at_shutdown(_app: web.Application) -> None:
            persistence.save(hs, state_file)
        app.on_cleanup.append(save_at_shutdown)
    app[HOMESERVER] = hs
    for table in (api_account.unprefixed, api_account.routes, api_sync.routes, api_rooms.routes, api_keys.routes):
        table.add_to(app)
    if test_mode:
        app.add_routes(control_routes(hs, log, faults))
    return app


async def start(*, port: int, server_name: str, gateway_key: str, test_mode: bool,
                state_file: Path | None = None) -> tuple[web.AppRunner, dict]:
    """Listens on loopback and gives the runner and the start-up line's content. With a state file, the
    state saved there is taken up and kept there."""
    hs = (persistence.load(state_file, server_name) if state_file else None) or Homeserver(server_name)
    runner = web.AppRunner(create_app(hs, gateway_key, test_mode, state_file), access_log=None)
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
