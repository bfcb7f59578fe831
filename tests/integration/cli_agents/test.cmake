# One CTest test for the whole binary, its cases one after the other: each starts heavy Node.js
# programs, and a case may wait up to minutes for one that hangs; the binary's limit is 300 s.
set(ZELVO_TEST_WRAPPER /usr/bin/env)
