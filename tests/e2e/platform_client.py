"""A minimal client of the platform service's socket, for what no product client sends: a
provider message of the tunnel's own protocol ("switchServer:URI", "status") and the service's
"show". Frames are "VQPL", version 1 and a reserved field (two bytes each, big-endian), the body's
length (four bytes) and the JSON body.
"""
import base64
import json
import socket
import struct

MAGIC = b"VQPL"


class PlatformClient:
    def __init__(self, path, timeout=60.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buffer = b""
        self.next_id = 1

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, body):
        data = json.dumps(body).encode()
        self.sock.sendall(MAGIC + struct.pack("!HHI", 1, 0, len(data)) + data)

    def receive(self):
        while True:
            if len(self.buffer) >= 12:
                if self.buffer[:4] != MAGIC:
                    raise ValueError("not a frame of the platform service")
                (length,) = struct.unpack("!I", self.buffer[8:12])
                if len(self.buffer) >= 12 + length:
                    body = self.buffer[12:12 + length]
                    self.buffer = self.buffer[12 + length:]
                    return json.loads(body)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the service closed the connection")
            self.buffer += chunk

    def request(self, body, wait_for=None):
        """Sends a request; returns its reply, and with wait_for (a message type) also the first
        message of that type for the same id (for example a provider's answer)."""
        ident = self.next_id
        self.next_id += 1
        self.send(dict(body, id=ident))
        reply, follow = None, None
        while reply is None or (wait_for and follow is None):
            message = self.receive()
            if message.get("id") != ident:
                continue
            if message.get("type") == "reply":
                reply = message
                if "error" in message:
                    return reply, None
            elif wait_for and message.get("type") == wait_for:
                follow = message
        return reply, follow

    def show(self):
        return self.request({"type": "show"})[0]

    def provider_message(self, identifier, text):
        """Sends a provider message to the running tunnel of a configuration; returns the
        provider's answer as text (None when it gave none), or raises on a refusal."""
        reply, answer = self.request({"type": "sendMessage", "identifier": identifier,
                                      "message": base64.b64encode(text.encode()).decode()},
                                     wait_for="providerReply")
        if "error" in reply:
            raise RuntimeError(f"the service refused the message: {reply['error']}")
        message = answer.get("message")
        return base64.b64decode(message).decode() if message is not None else None
