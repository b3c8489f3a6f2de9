"""A TCP proxy on 127.0.0.1 in front of the test server, in a process of its
own (the store may hold the interpreter lock while it connects), told what to
do on its standard input:

- "cut": it forwards nothing more either way and closes nothing, as a network
  that drops packets would: the store's sockets stay open and the proxy's
  kernel still acknowledges what they send; new connections are accepted and
  go nowhere either.
- "thaw": the network is back: every connection made before it is reset (as
  the store's side finds a connection the network dropped), and new ones are
  forwarded again.
- "again": it sends the last cancel request it forwarded once more, as the
  server's delivery of one request to a backend and then to its process group
  does, and answers "again <pid>" once the server has closed that request's
  connection (the signal is sent by then).

Every cancel request it forwards is reported as "cancel <pid>" once the server
has closed its connection."""

import subprocess
import sys
from urllib.parse import urlsplit, urlunsplit

PROXY = r"""
import socket, struct, sys, threading
target = (sys.argv[1], int(sys.argv[2]))
listener = socket.create_server(("127.0.0.1", 0))
cut = threading.Event()
said = threading.Lock()
last_cancel = []
kept = []  # the sockets of every connection so far: a thaw resets them

def say(line):
    with said:
        print(line, flush=True)

def pump(source, sink):
    try:
        while data := source.recv(65536):
            if not cut.is_set():
                sink.sendall(data)
    except OSError:
        pass

def reset(sock):
    # The shutdown wakes the thread that waits in recv on it: a close alone
    # would leave the connection open until that wait ended.
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()

def read_exactly(client, size):
    data = b""
    while len(data) < size:
        chunk = client.recv(size - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data

def deliver(request):
    with socket.create_connection(target) as upstream:
        upstream.sendall(request)
        while upstream.recv(64):
            pass
    return struct.unpack("!I", request[8:12])[0]

def serve(client):
    head = read_exactly(client, 8)
    size, code = struct.unpack("!II", head)
    if code == 80877102:  # a cancel request: the backend's pid and key follow
        request = head + read_exactly(client, size - 8)
        last_cancel[:] = [request]
        say(f"cancel {deliver(request)}")
        client.close()
        return
    upstream = socket.create_connection(target)
    kept.append(upstream)
    upstream.sendall(head)
    for source, sink in ((client, upstream), (upstream, client)):
        threading.Thread(target=pump, args=(source, sink), daemon=True).start()

def accept():
    while True:
        client, _ = listener.accept()
        kept.append(client)
        if not cut.is_set():  # once cut, a new connection's packets go nowhere either
            threading.Thread(target=serve, args=(client,), daemon=True).start()

threading.Thread(target=accept, daemon=True).start()
say(listener.getsockname()[1])
for line in sys.stdin:
    if line.strip() == "cut":
        cut.set()
        say("cut")
    elif line.strip() == "thaw":
        stuck, kept[:] = list(kept), []
        for sock in stuck:  # before the cut ends: nothing more of theirs is carried
            reset(sock)
        cut.clear()
        say("thaw")
    elif line.strip() == "again":
        say(f"again {deliver(last_cancel[0])}")
"""


class Proxy:
    def __init__(self, uri, **settings):
        parts = urlsplit(uri)
        self.process = subprocess.Popen([sys.executable, "-c", PROXY, parts.hostname, str(parts.port)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = int(self.process.stdout.readline())
        query = "&".join(f"{key}={value}" for key, value in settings.items())
        self.uri = urlunsplit(parts._replace(netloc=f"{parts.username}@127.0.0.1:{port}", query=query))

    def tell(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def next_line(self):
        return self.process.stdout.readline().strip()

    def cut(self):
        self.tell("cut")
        assert self.next_line() == "cut"

    def thaw(self):
        self.tell("thaw")
        assert self.next_line() == "thaw"

    def close(self):
        self.process.kill()
        self.process.communicate(timeout=60)
