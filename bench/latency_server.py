#!/usr/bin/env python3
"""A site far away: serves FOLDER/host/path for http://host/path, as a proxy is asked (the
absolute URL in the request line), one thread per connection, each answer DELAY milliseconds
after its request. Counts the requests it holds at once. GET http://control.test/peak answers
the most held at once and the number of requests since the last such question, and starts both
counts again. Prints its port, then serves until it is stopped.

usage: latency_server.py FOLDER DELAY_MS"""
import http.server
import socketserver
import sys
import threading
import time
import urllib.parse

root, delay = sys.argv[1], int(sys.argv[2]) / 1000.0
lock = threading.Lock()
held = most = requests = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out as two writes; without this each answer waits for an acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        global held, most, requests
        url = urllib.parse.urlsplit(self.path)
        host = url.hostname or self.headers.get("Host", "").split(":")[0]
        if host == "control.test":
            with lock:
                body = f"{most} {requests}\n".encode()
                most = requests = 0
            self.answer(200, body)
            return
        with lock:
            held += 1
            requests += 1
            most = max(most, held)
        try:
            time.sleep(delay)
            path = url.path if url.path and not url.path.endswith("/") else url.path + "index.html"
            try:
                with open(f"{root}/{host}{path}", "rb") as page:
                    body = page.read()
                status = 200
            except OSError:
                body, status = b"not here", 404
            self.answer(status, body)
        finally:
            with lock:
                held -= 1

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 128


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
