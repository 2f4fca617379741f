#!/usr/bin/env python3
"""A loopback bug-report service for the tests.

Listens on 127.0.0.1 on a free port and prints the port on its first line.
Every request outside /_control/ is recorded (method, path, headers, the raw
body and its multipart parts as python3-multipart parses them) and answered
with the reply the test chose for its path, or for every path.

Control requests:
  POST /_control/reply     {"path": optional, "status": int, "body_b64": text, "headers": {..}}
  GET  /_control/requests  the recorded requests, oldest first, as JSON
  POST /_control/reset     forgets the requests and the chosen replies
"""
import base64
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import multipart
from multipart.multipart import parse_options_header

DEFAULT_REPLY = {
    "status": 201,
    "body": '{"id":"report-1","created_at":"2024-05-01T09:15:02.345Z"}',
    "headers": {"Content-Type": "application/json"},
}

lock = threading.Lock()
replies = {}
recorded = []


def text(value):
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else value


def parse_parts(content_type, body):
    kind, params = parse_options_header(content_type)
    if kind != b"multipart/form-data" or b"boundary" not in params:
        return [], "not multipart/form-data"
    parts = []
    current = {}
    header = {"field": b"", "value": b""}

    def on_part_begin():
        current.clear()
        current.update({"headers": {}, "data": bytearray()})

    def on_header_field(data, start, end):
        header["field"] += data[start:end]

    def on_header_value(data, start, end):
        header["value"] += data[start:end]

    def on_header_end():
        current["headers"][text(header["field"]).lower()] = header["value"]
        header["field"] = b""
        header["value"] = b""

    def on_part_data(data, start, end):
        current["data"] += data[start:end]

    def on_part_end():
        _, disposition = parse_options_header(current["headers"].get("content-disposition", b""))
        content_type = current["headers"].get("content-type")
        parts.append({
            "name": text(disposition.get(b"name", b"")),
            "filename": text(disposition[b"filename"]) if b"filename" in disposition else None,
            "content_type": text(content_type) if content_type is not None else None,
            "data_b64": base64.b64encode(bytes(current["data"])).decode("ascii"),
        })

    parser = multipart.MultipartParser(params[b"boundary"], callbacks={
        "on_part_begin": on_part_begin,
        "on_header_field": on_header_field,
        "on_header_value": on_header_value,
        "on_header_end": on_header_end,
        "on_part_data": on_part_data,
        "on_part_end": on_part_end,
    })
    try:
        parser.write(body)
        parser.finalize()
    except Exception as error:  # the test sees the reason
        return parts, str(error)
    return parts, ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def answer(self, status, body, headers=None):
        payload = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)
        self.close_connection = True

    def control(self, body):
        global replies
        if self.path == "/_control/requests":
            with lock:
                self.answer(200, json.dumps(recorded), {"Content-Type": "application/json"})
        elif self.path == "/_control/reply":
            choice = json.loads(body)
            with lock:
                replies[choice.get("path", "*")] = {
                    "status": choice["status"],
                    "body": base64.b64decode(choice.get("body_b64", "")),
                    "headers": choice.get("headers", {}),
                }
            self.answer(204, b"")
        elif self.path == "/_control/reset":
            with lock:
                recorded.clear()
                replies = {}
            self.answer(204, b"")
        else:
            self.answer(404, "no such control")

    def handle_any(self):
        body = self.read_body()
        if self.path.startswith("/_control/"):
            self.control(body)
            return
        parts, problem = parse_parts(self.headers.get("Content-Type", ""), body)
        with lock:
            recorded.append({
                "method": self.command,
                "path": self.path,
                "headers": {name.lower(): value for name, value in self.headers.items()},
                "parts": parts,
                "parse_error": problem,
                "raw_b64": base64.b64encode(body).decode("ascii"),
            })
            reply = replies.get(self.path) or replies.get("*") or DEFAULT_REPLY
        self.answer(reply["status"], reply["body"], reply["headers"])

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
