#!/usr/bin/python3
"""The demo's functions keep their token to themselves: each runs against a small stand-in of the
daemon's local API, and while it does, no program it starts (curl, sleep, date, ...) holds the
token in its environment or on its command line, both of which the functions' user can read in
/proc. The token still reaches the API as the "Authorization" header. Prints "N passed, N failed".
"""
import http.server
import os
import secrets
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FUNCTIONS = os.path.join(HERE, "..", "..", "demo", "functions")
TOKEN = secrets.token_hex(24)


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.root = None  # the function's own process
        self.shell = None  # the program it runs (forked copies of it are the function itself)
        self.requests = 0
        self.authorized = 0
        self.programs_seen = set()
        self.leaks = set()


state = State()


def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def scan():
    """Looks for the token in what every program the function started shows in /proc."""
    with state.lock:
        root, shell = state.root, state.shell
    if root is None:
        return
    for pid in descendants(root):
        try:
            program = os.readlink("/proc/%d/exe" % pid)
            if program == shell:
                continue  # a forked copy of the function's shell: its own memory
            found = [what for what in ("environ", "cmdline")
                     if TOKEN.encode() in open("/proc/%d/%s" % (pid, what), "rb").read()]
        except OSError:
            continue  # ended meanwhile
        with state.lock:
            state.programs_seen.add(os.path.basename(program))
            for what in found:
                state.leaks.add("%s (/proc/<pid>/%s)" % (os.path.basename(program), what))


class Api(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_one(self):
        scan()  # curl is waiting for this answer now
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        with state.lock:
            state.requests += 1
            if self.headers.get("Authorization") == TOKEN:
                state.authorized += 1

    def do_PUT(self):
        self.handle_one()
        self.answer(202)

    def do_POST(self):
        self.handle_one()
        self.answer(200 if self.path.endswith("/work") else 202)

    def do_GET(self):
        self.handle_one()
        self.answer(200, b"hello", [("X-Zth-InvocationId", "0f4c1d2e-1111-4222-8333-944455566677")])


WAIT_SECONDS = 120


def run(script):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Api)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "FG_DAEMON_PORT": str(server.server_address[1]),
        "MY_FUNCTION_ZRN": "zrn:zanth:lumo:eu-north-1:150987654321:function:tokencheck:1",
        "ZANTH_CONTAINER_AUTHORIZATION_TOKEN": TOKEN,
        "DEMO_INTERVAL": "0.1",
    }
    proc = subprocess.Popen([os.path.join(FUNCTIONS, script)], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    with state.lock:
        state.__init__()
        state.root, state.shell = proc.pid, os.readlink("/proc/%d/exe" % proc.pid)
    # A deadline, not a measure: on a busy machine the shell loops come slowly.
    deadline = time.monotonic() + WAIT_SECONDS
    try:
        while time.monotonic() < deadline and proc.poll() is None:
            scan()
            with state.lock:
                if state.requests >= 12:
                    break
            time.sleep(0.01)
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        server.shutdown()
        server.server_close()
    with state.lock:
        problems = ["the token was found in %s" % leak for leak in sorted(state.leaks)]
        if state.requests < 12:
            problems.append("only %d requests reached the API in %d s" % (state.requests, WAIT_SECONDS))
        if state.authorized != state.requests:
            problems.append("%d of %d requests carried the token" % (state.authorized, state.requests))
        if not state.programs_seen:
            problems.append("no program of the function was seen to look into")
    return problems


def main():
    passed = failed = 0
    for script in ("publisher.sh", "subscriber.sh"):
        problems = run(script)
        if problems:
            failed += 1
            print("FAIL %s keeps its token to itself: %s" % (script, "; ".join(problems)))
        else:
            passed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
