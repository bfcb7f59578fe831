"""matrix-nio clients for this homeserver: the gateway header on every request, and the upkeep an
encrypted conversation needs when a test drives the sync loop itself."""
from typing import Callable

from nio import AsyncClient, AsyncClientConfig, ErrorResponse, LoginResponse, SyncResponse

GATEWAY_HEADER = "X-ZELVO-Auth"
REQUEST_TIMEOUT_S = 30
MAX_CONNECTION_RETRIES = 3  # nio retries failed connections forever by default


class NioError(RuntimeError):
    def __init__(self, response: ErrorResponse):
        super().__init__(f"{type(response).__name__}: {response.status_code} {response.message}")
        self.response = response


def make_client(url: str, gateway_key: str, user: str, *, store_path: str | None = None) -> AsyncClient:
    """An AsyncClient that sends the gateway header; with a store path it also encrypts."""
    config = AsyncClientConfig(
        custom_headers={GATEWAY_HEADER: gateway_key},
        encryption_enabled=store_path is not None,
        request_timeout=REQUEST_TIMEOUT_S,
        max_timeouts=MAX_CONNECTION_RETRIES,
    )
    return AsyncClient(url, user, store_path=store_path or "", config=config)


def checked(response):
    if isinstance(response, ErrorResponse):
        raise NioError(response)
    return response


async def login(client: AsyncClient, password: str) -> LoginResponse:
    return checked(await client.login(password))


async def sync(client: AsyncClient, timeout_ms: int = 0) -> SyncResponse:
    """One sync, then the key upkeep that nio's sync_forever does between syncs."""
    response = checked(await client.sync(timeout=timeout_ms))
    if client.olm is not None:
        if client.should_upload_keys:
            checked(await client.keys_upload())
        if client.should_query_keys:
            checked(await client.keys_query())
        if client.should_claim_keys:
            checked(await client.keys_claim(client.get_users_for_key_claiming()))
        for sent in await client.send_to_device_messages():
            checked(sent)
    return response


async def sync_until(client: AsyncClient, condition: Callable[[], bool], *, attempts: int = 20,
                     timeout_ms: int = 1000) -> None:
    """Syncs until the condition holds; a bounded number of long polls, so a test cannot hang."""
    for _ in range(attempts):
        if condition():
            return
        await sync(client, timeout_ms)
    if not condition():
        raise TimeoutError(f"{client.user_id}: condition not met after {attempts} syncs")


def trust_room_devices(client: AsyncClient, room_id: str) -> None:
    """nio refuses to encrypt for unverified devices; a test trusts every member's devices, its own
    user's other devices included."""
    for user_id in client.rooms[room_id].users:
        for device in client.device_store.active_user_devices(user_id):
            client.verify_device(device)


async def send_text(client: AsyncClient, room_id: str, text: str) -> str:
    """Sends an m.text message; in an encrypted room after refreshing and trusting the members' devices."""
    if client.rooms[room_id].encrypted:
        if client.should_query_keys:
            checked(await client.keys_query())
        trust_room_devices(client, room_id)
    response = checked(await client.room_send(room_id, "m.room.message", {"msgtype": "m.text", "body": text}))
    return response.event_id
