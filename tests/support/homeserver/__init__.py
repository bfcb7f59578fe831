"""A loopback Matrix homeserver with ZELVO's gateway and provisioning extensions, for tests and local runs."""
