"""A release server for the updater's tests, on the loopback interface.

Usage: release_server.py ROOT

Makes a throw-away certificate for 127.0.0.1 in ROOT (cert.pem, key.pem),
then serves HTTPS with it and plain HTTP beside it, each on a free port, and
prints "PORTS <https> <http>" once both listen. Runs until it is terminated.

HTTPS routes:
  /manifest/NAME          200 with the bytes of ROOT/NAME
  /status/CODE            that status, no body
  /redirect/N/NAME        302 to /redirect/N-1/NAME; N = 0 serves /manifest/NAME
  /redirect-http/NAME     302 to the plain server's /manifest/NAME
  /redirect-announced/N/PATH
                          302 to /PATH, announcing a Content-Length of N of
                          its own, then no body at all; ends when the
                          client hangs up
  /location/HEX           302 with the Location whose bytes HEX spells
  /stall                  reads the request and never answers; ends when the
                          client hangs up
  /package/NAME           200 with the bytes of ROOT/NAME and their
                          Content-Length, sent in blocks of 16 KiB; 404
                          while ROOT/NAME does not exist
  /package-unsized/NAME   the same without Content-Length (the body ends
                          when the connection closes)
  /package-chunked/N/NAME the same in chunked transfer coding, with a
                          Content-Length of N beside it that need not match
  /package-announced/N/NAME
                          200 announcing a Content-Length of N, then the
                          bytes of ROOT/NAME, and the connection closed
                          (a client that hangs up early is no error)
  /announce-only/N        200 announcing a Content-Length of N, then no
                          body at all; ends when the client hangs up
  /drip/MS/NAME           200 with the Content-Length of ROOT/NAME, then its
                          bytes one at a time, MS milliseconds apart; ends
                          when the client hangs up
Plain HTTP: any request creates ROOT/plain-hit, then serves like HTTPS.
"""

import http.server
import os
import ssl
import subprocess
import sys
import threading
import time

ROOT = sys.argv[1]
CERT = os.path.join(ROOT, "cert.pem")
KEY = os.path.join(ROOT, "key.pem")
# Packages leave in blocks of this size, so a download sees several.
BLOCK = 16 * 1024


def make_certificate():
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", KEY, "-out", CERT, "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Handler(http.server.BaseHTTPRequestHandler):
    plain_port = 0

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def serve_manifest(self, name):
        try:
            with open(os.path.join(ROOT, name), "rb") as f:
                body = f.read()
        except OSError:
            return self.answer(404)
        return self.answer(200, body, [("Content-Type", "application/json")])

    def read_package(self, name):
        try:
            with open(os.path.join(ROOT, name), "rb") as f:
                return f.read()
        except OSError:
            return None

    def send_blocks(self, body, chunked=False, size=BLOCK, pause=0.0):
        for at in range(0, len(body), size):
            block = body[at:at + size]
            if chunked:
                self.wfile.write(b"%x\r\n" % len(block) + block + b"\r\n")
            else:
                self.wfile.write(block)
            self.wfile.flush()
            time.sleep(pause)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def serve_package(self, name, length=True, announced=None, size=BLOCK, pause=0.0):
        body = self.read_package(name)
        if body is None:
            return self.answer(404)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if announced is not None:
            self.send_header("Content-Length", announced)
        elif length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.send_blocks(body, size=size, pause=pause)
        except OSError:
            # The client refused the body and hung up.
            pass
        self.close_connection = True
        return None

    def serve_chunked_package(self, announced, name):
        body = self.read_package(name)
        if body is None:
            return self.answer(404)
        # Written by hand: the status line must say HTTP/1.1 for chunks.
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Transfer-Encoding: chunked\r\nContent-Length: %s\r\n"
                         b"Connection: close\r\n\r\n" % announced.encode())
        self.send_blocks(body, chunked=True)
        self.close_connection = True
        return None

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        if parts[0] == "manifest" and len(parts) == 2:
            return self.serve_manifest(parts[1])
        if parts[0] == "status" and len(parts) == 2:
            return self.answer(int(parts[1]))
        if parts[0] == "redirect" and len(parts) == 3:
            left = int(parts[1])
            if left == 0:
                return self.serve_manifest(parts[2])
            return self.answer(302, b"", [("Location", f"/redirect/{left - 1}/{parts[2]}")])
        if parts[0] == "redirect-http" and len(parts) == 2:
            target = f"http://127.0.0.1:{Handler.plain_port}/manifest/{parts[1]}"
            return self.answer(302, b"", [("Location", target)])
        if parts[0] == "redirect-announced" and len(parts) >= 3:
            self.send_response(302)
            self.send_header("Location", "/" + "/".join(parts[2:]))
            self.send_header("Content-Length", parts[1])
            self.end_headers()
            self.wfile.flush()
            return self.wait_for_hang_up()
        if parts[0] == "location" and len(parts) == 2:
            # send_header writes latin-1: each byte as itself.
            return self.answer(302, b"", [("Location", bytes.fromhex(parts[1]).decode("latin-1"))])
        if parts[0] == "package" and len(parts) == 2:
            return self.serve_package(parts[1])
        if parts[0] == "package-unsized" and len(parts) == 2:
            return self.serve_package(parts[1], length=False)
        if parts[0] == "package-announced" and len(parts) == 3:
            return self.serve_package(parts[2], announced=parts[1])
        if parts[0] == "package-chunked" and len(parts) == 3:
            return self.serve_chunked_package(parts[1], parts[2])
        if parts[0] == "drip" and len(parts) == 3:
            return self.serve_package(parts[2], size=1, pause=int(parts[1]) / 1000)
        if parts[0] == "announce-only" and len(parts) == 2:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", parts[1])
            self.end_headers()
            self.wfile.flush()
            return self.wait_for_hang_up()
        if parts[0] == "stall":
            return self.wait_for_hang_up()
        return self.answer(404)

    def wait_for_hang_up(self):
        # Waits for the client to give up; recv answers b"" then (or fails
        # once the client has reset the connection).
        self.connection.settimeout(None)
        try:
            while self.connection.recv(1024):
                pass
        except OSError:
            pass
        self.close_connection = True
        return None


class PlainHandler(Handler):
    def do_GET(self):
        with open(os.path.join(ROOT, "plain-hit"), "w") as f:
            f.write(self.path)
        return Handler.do_GET(self)


class TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context):
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = context

    def get_request(self):
        sock, address = self.socket.accept()
        # The handshake happens in the handler's thread, so a client that
        # stalls in it holds up nobody else.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address


def main():
    make_certificate()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    tls = TlsServer(context)
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PlainHandler)
    plain.daemon_threads = True
    Handler.plain_port = plain.server_address[1]
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    print(f"PORTS {tls.server_address[1]} {plain.server_address[1]}", flush=True)
    tls.serve_forever()


main()
