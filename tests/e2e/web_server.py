#!/usr/bin/env python3
"""The end-to-end world's web site: serves a small page at /, N bytes at /bytes/N, and takes
uploads by POST to /upload (answering how many bytes arrived). Prints one line per request with
the address it came from ("GET / from 203.0.113.1"), which is how a test proves that a request
arrived through the proxy server rather than from the client itself.

usage: web_server.py ADDRESS [ADDRESS ...] PORT
"""
import http.server
import socket
import socketserver
import sys
import threading

PAGE = b"<html><body><h1>Hello from the demo site</h1></body></html>\n"
CHUNK = b"\x5a" * 65536


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def announce(self):
        print(f"{self.command} {self.path} from {self.client_address[0]}", flush=True)

    def do_GET(self):
        self.announce()
        if self.path == "/":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(PAGE)))
            self.end_headers()
            self.wfile.write(PAGE)
            return
        if self.path.startswith("/bytes/") and self.path[7:].isdigit():
            size = int(self.path[7:])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            while size > 0:
                piece = CHUNK[:min(size, len(CHUNK))]
                self.wfile.write(piece)
                size -= len(piece)
            return
        self.send_error(404)

    def do_POST(self):
        self.announce()
        length = int(self.headers.get("Content-Length", "0"))
        received = 0
        while received < length:
            piece = self.rfile.read(min(length - received, 1 << 20))
            if not piece:
                break
            received += len(piece)
        body = f"received {received}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve(address, port):
    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
        allow_reuse_address = True
        daemon_threads = True

    Server((address, port), Handler).serve_forever()


def main():
    port = int(sys.argv[-1])
    addresses = sys.argv[1:-1]
    for address in addresses[1:]:
        threading.Thread(target=serve, args=(address, port), daemon=True).start()
    print(f"web server on {', '.join(addresses)} port {port}", flush=True)
    serve(addresses[0], port)


if __name__ == "__main__":
    main()
