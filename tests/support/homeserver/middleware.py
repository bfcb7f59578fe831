"""What happens to every request around its handler: recording, injected faults, the gateway check,
Matrix-style JSON for every error, and saving the state after a change."""
import asyncio
import hmac
import logging
from typing import Callable

from aiohttp import web

from .errors import MatrixError
from .faults import FaultInjector
from .request_log import RequestLog
from .routing import json_response

GATEWAY_HEADER = "X-ZELVO-Auth"
Exempt = Callable[[web.Request], bool]


def recording(log: RequestLog, exempt: Exempt):
    @web.middleware
    async def record(request: web.Request, handler):
        if exempt(request):
            return await handler(request)
        entry = await log.record(request)
        response = await handler(request)
        entry["status"] = response.status
        return response
    return record


def injecting(faults: FaultInjector, exempt: Exempt):
    @web.middleware
    async def inject(request: web.Request, handler):
        fault = None if exempt(request) else faults.take(request.method, request.path)
        if fault is None:
            return await handler(request)
        if fault.delay_ms:
            await asyncio.sleep(fault.delay_ms / 1000)
        if fault.drop:
            if request.transport is not None:
                request.transport.close()
            # aiohttp takes a cancelled handler for a client that went away: no answer, no error logged.
            raise asyncio.CancelledError
        return fault.answer() if fault.response is not None else await handler(request)
    return inject


def saving(save: Callable[[], None]):
    """Writes the state back after every request that may have changed it."""
    @web.middleware
    async def persist(request: web.Request, handler):
        try:
            return await handler(request)
        finally:
            if request.method not in ("GET", "HEAD", "OPTIONS"):
                save()
    return persist


def gateway(key: str, exempt: Exempt):
    expected = key.encode()

    @web.middleware
    async def check(request: web.Request, handler):
        if exempt(request):
            return await handler(request)
        given = request.headers.get(GATEWAY_HEADER)  # header names compare case-insensitively
        if given is None:
            return json_response({"errcode": "M_FORBIDDEN", "error": f"Missing {GATEWAY_HEADER} header"}, 403)
        if not hmac.compare_digest(given.encode(), expected):
            return json_response({"errcode": "M_FORBIDDEN", "error": f"Wrong {GATEWAY_HEADER} header"}, 403)
        return await handler(request)
    return check


@web.middleware
async def matrix_errors(request: web.Request, handler):
    try:
        return await handler(request)
    except MatrixError as error:
        return json_response(error.body(), error.status)
    except web.HTTPException as error:  # no route, wrong method, body too large
        errcode = "M_UNRECOGNIZED" if error.status in (404, 405) else "M_UNKNOWN"
        return json_response({"errcode": errcode, "error": error.reason}, error.status)
    except Exception:
        logging.exception("%s %s failed", request.method, request.path)
        return json_response({"errcode": "M_UNKNOWN", "error": "Internal server error"}, 500)
