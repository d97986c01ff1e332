#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# A small HTTPS file server on loopback for the installer tests: serves ROOT with CERT/KEY, prints its
# port on the first line, logs every request path to LOG, and answers /redirect-http/NAME with a
# redirect to plain HTTP. It stops when its standard input closes.
import http.server
import os
import ssl
import sys
import threading

root, cert, key, log = sys.argv[1:5]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        if self.path.startswith("/redirect-http/"):
            self.send_response(302)
            target = self.path[len("/redirect-http/"):]
            self.send_header("Location", "http://127.0.0.1:%d/%s" % (port, target))
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    # A client that hangs up early (a download cut off at its size limit) is not an error here.
    def handle_error(self, request, client_address):
        pass


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
port = server.server_address[1]
print(port, flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
