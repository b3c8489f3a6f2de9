"""A TCP proxy on 127.0.0.1 in front of the test server, in a process of its
own (a store may hold the interpreter lock while it connects), that the test
can freeze and thaw, as a network that stops carrying a machine's packets and
comes back:

- frozen: nothing is forwarded either way, on the connections made before or
  during the freeze; the sockets stay open (a store sees silence, not a close);
- thawed: every connection that was frozen is reset (as the store's side finds
  a connection the network dropped), and new ones are forwarded again.
"""

import subprocess
import sys
from urllib.parse import urlsplit, urlunsplit

PROXY = """
import socket, struct, sys, threading
target = (sys.argv[1], int(sys.argv[2]))
listener = socket.create_server(("127.0.0.1", 0))
lock = threading.Lock()
frozen = False
live = []  # (client, upstream) of the connections a freeze holds

def reset(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
    except OSError:
        pass

def pump(source, sink, pair):
    try:
        while data := source.recv(65536):
            with lock:
                if pair not in live:
                    return
                carried = not frozen
            if carried:
                sink.sendall(data)
    except OSError:
        pass

def serve(client):
    with lock:
        held = frozen
    if held:
        with lock:
            live.append((client, None))
        return
    upstream = socket.create_connection(target)
    pair = (client, upstream)
    with lock:
        live.append(pair)
    for source, sink in ((client, upstream), (upstream, client)):
        threading.Thread(target=pump, args=(source, sink, pair), daemon=True).start()

def accept():
    while True:
        client, _ = listener.accept()
        serve(client)

threading.Thread(target=accept, daemon=True).start()
print(listener.getsockname()[1], flush=True)
for line in sys.stdin:
    command = line.strip()
    with lock:
        if command == "freeze":
            frozen = True
            stuck = []
        else:
            frozen = False
            stuck, live[:] = list(live), []
    for client, upstream in stuck:
        reset(client)
        if upstream is not None:
            reset(upstream)
    print(command, flush=True)
"""


class FreezingProxy:
    def __init__(self, uri):
        parts = urlsplit(uri)
        self.process = subprocess.Popen([sys.executable, "-c", PROXY, parts.hostname, str(parts.port)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = int(self.process.stdout.readline())
        self.uri = urlunsplit(parts._replace(netloc=f"{parts.username}@127.0.0.1:{port}"))

    def _tell(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        assert self.process.stdout.readline().strip() == command

    def freeze(self):
        self._tell("freeze")

    def thaw(self):
        self._tell("thaw")

    def close(self):
        self.process.kill()
        self.process.communicate(timeout=60)
