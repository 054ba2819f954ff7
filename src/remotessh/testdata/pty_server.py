"""An SSH server that reports the pseudo-terminal it was asked for.

Usage: pty_server.py PORT HOST_KEY AUTHORIZED_KEYS. Prints "ready" once it
listens on 127.0.0.1:PORT. Each shell session writes one line
"TERM <type> <cols>x<rows> <px>x<py> <opcode>=<value> ..." and one
"RESIZE <cols>x<rows> <px>x<py>" line per window change; a "q" ends it.
"""
import asyncio
import sys
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402


class Session(asyncssh.SSHServerSession):
    def connection_made(self, chan):
        self._chan = chan
        self._term = ("", (0, 0, 0, 0), {})

    def pty_requested(self, term_type, term_size, term_modes):
        self._term = (term_type, term_size, term_modes)
        return True

    def shell_requested(self):
        return True

    def session_started(self):
        term, (w, h, pw, ph), modes = self._term
        listed = " ".join(f"{k}={v}" for k, v in sorted(modes.items()))
        self._chan.write(f"TERM {term} {w}x{h} {pw}x{ph} {listed}\n")

    def terminal_size_changed(self, w, h, pw, ph):
        self._chan.write(f"RESIZE {w}x{h} {pw}x{ph}\n")

    def data_received(self, data, datatype):
        if "q" in data:
            self._chan.exit(0)


class Server(asyncssh.SSHServer):
    def session_requested(self):
        return Session()


async def main(port, host_key, authorized):
    await asyncssh.create_server(Server, "127.0.0.1", port, server_host_keys=[host_key],
                                 authorized_client_keys=authorized, line_editor=False)
    print("ready", flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2], sys.argv[3]))
