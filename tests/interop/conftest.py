import os
import sys

# The test homeserver package lives in tests/support.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from homeserver.testing import server  # noqa: E402,F401  (pytest fixture)
