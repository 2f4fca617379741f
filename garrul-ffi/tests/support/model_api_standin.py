#!/usr/bin/env python3
"""A loopback stand-in of the agent's model API, for the tests that run the real agent.

It answers streaming message requests with scripted server-sent events, chosen by keywords in the
last user message, and appends one JSON line per request it receives to the log file, so a test can
check what the agent sent. It binds 127.0.0.1 only, prints its port as the first line of standard
output, and stops by itself when its standard input ends (the test closed it or went away) or after
a while without requests.

Keywords (anywhere in the last user message's text):
  STANDIN-WRITE <absolute path>   a Write tool use of that path with the content WRITE_CONTENT
  STANDIN-BASH                    a Bash tool use that echoes BASH_MARKER
  STANDIN-ASK                     the question tool with one question and two options
  STANDIN-SLOW                    a long text streamed slowly (for interrupts)
  STANDIN-SILENT                  a reply that ends without any content block
  STANDIN-DIE                     starts a text reply, then the stand-in stops at once
  anything else                   a short text, PLAIN_TEXT
A last user message that carries tool results gets AFTER_TOOL_TEXT.
"""

import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PLAIN_TEXT = "Hello from the stand-in."
AFTER_TOOL_TEXT = "The tool has finished."
WRITE_CONTENT = "written by the stand-in\n"
BASH_MARKER = "standin-bash-ran"
SLOW_DELTAS = 300
SLOW_DELTA_SECONDS = 0.1

log_lock = threading.Lock()
last_request = [time.monotonic()]


def block_texts(content):
    """The text pieces and tool results of one message's content."""
    if isinstance(content, str):
        return [content], []
    texts, results = [], []
    for block in content if isinstance(content, list) else []:
        if not isinstance(block, dict):
            continue
        if block.get("type") == "text":
            texts.append(block.get("text", ""))
        elif block.get("type") == "tool_result":
            inner = block.get("content")
            if isinstance(inner, list):
                inner = "".join(b.get("text", "") for b in inner if isinstance(b, dict))
            results.append({"tool_use_id": block.get("tool_use_id"), "is_error": bool(block.get("is_error", False)),
                            "content": inner})
    return texts, results


def summarize(body):
    messages = []
    for m in body.get("messages", []):
        texts, results = block_texts(m.get("content"))
        messages.append({"role": m.get("role"), "texts": texts, "tool_results": results})
    return messages


def choose(messages):
    """The script for the conversation so far, and its argument."""
    last = next((m for m in reversed(messages) if m["role"] == "user"), None)
    if last is None:
        return "plain", None
    if last["tool_results"]:
        return "after_tool", None
    text = "\n".join(last["texts"])
    for keyword, script in (("STANDIN-WRITE", "write"), ("STANDIN-BASH", "bash"), ("STANDIN-ASK", "ask"),
                            ("STANDIN-SLOW", "slow"), ("STANDIN-SILENT", "silent"), ("STANDIN-DIE", "die")):
        at = text.rfind(keyword)
        if at >= 0:
            rest = text[at + len(keyword):].split()
            return script, rest[0] if rest else None
    return "plain", None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin"

    def log_message(self, *args):
        pass

    def record(self, entry):
        with log_lock, open(self.server.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def reply_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("request-id", "req_standin")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        last_request[0] = time.monotonic()
        self.record({"method": "GET", "path": self.path})
        self.reply_json(404, {"type": "error", "error": {"type": "not_found_error", "message": "not found"}})

    do_HEAD = do_GET

    def do_POST(self):
        last_request[0] = time.monotonic()
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = {}
        path = self.path.split("?")[0]
        messages = summarize(body)
        entry = {"method": "POST", "path": path, "model": body.get("model"), "stream": bool(body.get("stream")),
                 "has_api_key": bool(self.headers.get("x-api-key")), "messages": messages}
        if path.endswith("/count_tokens"):
            self.record(entry)
            self.reply_json(200, {"input_tokens": 1})
            return
        if not path.endswith("/v1/messages"):
            self.record(entry)
            self.reply_json(404, {"type": "error", "error": {"type": "not_found_error", "message": "not found"}})
            return
        script, argument = choose(messages)
        entry["script"] = script
        self.record(entry)
        model = body.get("model") or "standin-model"
        if not body.get("stream"):
            self.reply_json(200, message(model, [{"type": "text", "text": PLAIN_TEXT}], "end_turn"))
            return
        self.stream(model, script, argument)

    # --- server-sent events ---------------------------------------------------------------------------

    def stream(self, model, script, argument):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.send_header("request-id", "req_standin")
        self.end_headers()
        self.close_connection = True
        self.event("message_start", {"type": "message_start", "message": message(model, [], None)})
        if script == "write":
            self.tool_use(0, "Write", {"file_path": argument or "/nonexistent", "content": WRITE_CONTENT})
            stop = "tool_use"
        elif script == "bash":
            self.tool_use(0, "Bash", {"command": "echo " + BASH_MARKER, "description": "Print a marker"})
            stop = "tool_use"
        elif script == "ask":
            self.tool_use(0, "AskUserQuestion", {"questions": [{
                "question": "Which colour should the button have?", "header": "Colour", "multiSelect": False,
                "options": [{"label": "Red", "description": "A red button"},
                            {"label": "Blue", "description": "A blue button"}]}]})
            stop = "tool_use"
        elif script == "silent":
            stop = "end_turn"
        elif script == "slow":
            self.text(0, ["word%d " % i for i in range(SLOW_DELTAS)], SLOW_DELTA_SECONDS)
            stop = "end_turn"
        elif script == "die":
            self.event("content_block_start", {"type": "content_block_start", "index": 0,
                                               "content_block": {"type": "text", "text": ""}})
            self.event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                               "delta": {"type": "text_delta", "text": "About to stop"}})
            self.wfile.flush()
            os._exit(0)
        else:
            self.text(0, [AFTER_TOOL_TEXT] if script == "after_tool" else ["Hello ", "from the ", "stand-in."], 0)
            stop = "end_turn"
        self.event("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                                     "usage": {"output_tokens": 5}})
        self.event("message_stop", {"type": "message_stop"})

    def event(self, name, data):
        self.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())
        self.wfile.flush()

    def text(self, index, pieces, pause):
        self.event("content_block_start", {"type": "content_block_start", "index": index,
                                           "content_block": {"type": "text", "text": ""}})
        for piece in pieces:
            self.event("content_block_delta", {"type": "content_block_delta", "index": index,
                                               "delta": {"type": "text_delta", "text": piece}})
            if pause:
                time.sleep(pause)
        self.event("content_block_stop", {"type": "content_block_stop", "index": index})

    def tool_use(self, index, name, value):
        self.event("content_block_start", {"type": "content_block_start", "index": index, "content_block": {
            "type": "tool_use", "id": "toolu_standin_%s_%d" % (name.lower(), int(time.time() * 1000)), "name": name,
            "input": {}}})
        text = json.dumps(value)
        half = len(text) // 2
        for piece in (text[:half], text[half:]):
            self.event("content_block_delta", {"type": "content_block_delta", "index": index,
                                               "delta": {"type": "input_json_delta", "partial_json": piece}})
        self.event("content_block_stop", {"type": "content_block_stop", "index": index})


def message(model, content, stop):
    return {"id": "msg_standin_%d" % int(time.time() * 1000000), "type": "message", "role": "assistant",
            "model": model, "content": content, "stop_reason": stop, "stop_sequence": None,
            "usage": {"input_tokens": 10, "output_tokens": 1, "cache_creation_input_tokens": 0,
                      "cache_read_input_tokens": 0}}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True, help="file that gets one JSON line per request")
    parser.add_argument("--idle-seconds", type=float, default=120, help="stop after this long without requests")
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.handle_error = lambda request, address: None  # a client that hangs up is no news
    server.daemon_threads = True
    server.log_path = args.log
    open(args.log, "a").close()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    while time.monotonic() - last_request[0] < args.idle_seconds:
        time.sleep(0.5)
    os._exit(0)


if __name__ == "__main__":
    main()
