"""An Ollama-compatible chat service on loopback that answers every prompt with "Echo: <prompt>" (or an
answer scripted for that prompt): the backend of interoperability tests, and of `scripts/run` on a
machine without Ollama, so the whole loop can be tried there.

    /usr/bin/python3 -m echo_ollama [--port 11434]     (from tests/support)
"""
import argparse
import json
import signal
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STOP_TIMEOUT_S = 15.0


class _Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.rstrip("/") == "/api/tags":
            self._json({"models": [{"name": "echo", "model": "echo"}]})
        else:
            self._json({"error": "not found"}, status=404)

    def do_POST(self):
        if self.path.rstrip("/") != "/api/chat":
            self._json({"error": "not found"}, status=404)
            return
        try:
            body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
            prompt = body["messages"][-1]["content"]
        except (ValueError, KeyError, IndexError, TypeError):
            self._json({"error": "bad request"}, status=400)
            return
        self._json({"message": {"role": "assistant", "content": self.server.service.answer(prompt)}})

    def _json(self, value, status=200):
        reply = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


class EchoOllama:
    """Serves on a thread of its own; records the prompts in arrival order."""

    def __init__(self, port: int = 0):
        self.prompts: list[str] = []
        self.answers: dict[str, str] = {}
        # While cleared, answers wait (bounded) as a backend at work would.
        self.released = threading.Event()
        self.released.set()
        self._http = ThreadingHTTPServer(("127.0.0.1", port), _Handler)
        self._http.service = self
        self._thread = threading.Thread(target=self._http.serve_forever, daemon=True)
        self._thread.start()
        self.url = f"http://127.0.0.1:{self._http.server_address[1]}"

    def answer(self, prompt: str) -> str:
        self.prompts.append(prompt)
        self.released.wait(STOP_TIMEOUT_S)
        return self.answers.get(prompt, "Echo: " + prompt)

    def close(self) -> None:
        self.released.set()
        self._http.shutdown()
        self._http.server_close()
        self._thread.join(STOP_TIMEOUT_S)


def main() -> None:
    parser = argparse.ArgumentParser(description="Echo-Dienst im Format von Ollama (nur 127.0.0.1).")
    parser.add_argument("--port", type=int, default=11434)
    arguments = parser.parse_args()
    service = EchoOllama(arguments.port)
    print(service.url, flush=True)
    stopped = threading.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stopped.set())
    stopped.wait()
    service.close()


if __name__ == "__main__":
    main()
