import pytest

from homeserver.testing import MatrixUser, RunningHomeserver, server  # noqa: F401  (server: module fixture)


def pytest_configure(config):
    # matrix-nio 0.20 imports modules that Python 3.11 deprecates; not ours to fix.
    config.addinivalue_line("filterwarnings", "ignore:the imp module is deprecated:DeprecationWarning")
    config.addinivalue_line("filterwarnings", "ignore:'cgi' is deprecated:DeprecationWarning")


@pytest.fixture
def alice(server: RunningHomeserver) -> MatrixUser:
    return server.new_user("alice")


@pytest.fixture
def bob(server: RunningHomeserver) -> MatrixUser:
    return server.new_user("bob")


@pytest.fixture
def carol(server: RunningHomeserver) -> MatrixUser:
    return server.new_user("carol")
