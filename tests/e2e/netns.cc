/*
 * Joins a fresh network namespace to the host by a veth pair, driving the system's own tools
 * through composed shell scripts. Shell starts every process here, and Run wraps a script once
 * more so that it executes inside the namespace. Create reserves a /24 before touching any link
 * and returns only once both ends have carrier, so callers can use the pair at once. The two TCP
 * checks then connect from the namespace to the host address, and the destructor takes the links
 * down before giving the /24 back.
 */
#include "tests/e2e/netns.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include "base/strings.h"

namespace velnor::e2e {

// The script travels inside single quotes, so each quote in it closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'. A script cut off by the timeout exits non-zero and
// so reports false, as does a failed popen, with empty output. ok is always written and must not
// be null.
std::string Shell(const std::string& script, bool* ok, int timeout_s) {
  // timeout signals its whole process group, so a hung curl under the
  // script ends too; -k makes sure of it.
  std::string cmd = "timeout -k 5 " + std::to_string(timeout_s) + " sh -eu -c '" + ReplaceAll(script, "'", "'\\''") +
                    "' 2>&1 </dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *ok = p != nullptr && pclose(p) == 0;
  return out;
}

Result<std::unique_ptr<VethNamespace>> VethNamespace::Create(std::string_view prefix) {
  bool ok = false;
  std::string probe = Shell("[ \"$(id -u)\" = 0 ] && command -v ip >/dev/null && ip netns list", &ok);
  if (!ok) return Fail("no network namespaces here: " + probe);
  // From here on every failure return destroys v, so the destructor also has to cope with a
  // half-built pair.
  std::unique_ptr<VethNamespace> v(new VethNamespace());
  int pid = static_cast<int>(getpid());
  // At most five digits: with a five-character prefix and the h or p suffix, an interface name has
  // 11 characters, within Linux's limit of 15.
  std::string id = std::string(prefix) + std::to_string(pid % 100000);
  v->ns_ = id;
  v->host_if_ = id + "h";
  v->peer_if_ = id + "p";

  // A /24 nobody here uses: claimed by a lock that dies with its holder,
  // then checked against every address and route of the host.
  std::string in_use = Shell("ip -o -4 addr show; ip -4 route show", &ok);
  for (int i = 0; i < 12500 && v->lock_fd_ < 0; ++i) {
    // 7919 shares no factor with 12500, so the loop tries each candidate once, starting at a place
    // that depends on the pid. k = 1234 gives 10.154.234.
    int k = (pid + i * 7919) % 12500;
    std::string net = "10." + std::to_string(150 + k / 250) + "." + std::to_string(k % 250);
    // The trailing dot keeps 10.150.1 from matching 10.150.12.5.
    if (in_use.find(net + ".") != std::string::npos) continue;
    // Close-on-exec matters: a child that inherited the descriptor would keep the lock held after
    // this process ended.
    int fd = open(("/tmp/velnor-netns-" + net + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      continue;
    }
    v->lock_fd_ = fd;
    v->net_ = net;
  }
  if (v->lock_fd_ < 0) return Fail("no free /24 for a veth pair");
  v->host_ip_ = v->net_ + ".1";

  // Leftovers of an earlier process with this pid go first. IPv6 stays off
  // on the pair: its link-local addresses settle a second or two after the
  // links go up, and a browser inside takes that for a network change and
  // drops every request in flight.
  std::string out = Shell("ip link del " + v->host_if_ + " 2>/dev/null || true; ip netns del " + v->ns_ +
                              " 2>/dev/null || true; ip netns add " + v->ns_ + " && ip link add " + v->host_if_ +
                              " type veth peer name " + v->peer_if_ + " && ip link set " + v->peer_if_ + " netns " +
                              v->ns_ + " && { sysctl -qw net.ipv6.conf." + v->host_if_ +
                              ".disable_ipv6=1 2>/dev/null || true; } && ip addr add " + v->host_ip_ + "/24 dev " +
                              v->host_if_ + " && ip link set " + v->host_if_ + " up && ip netns exec " + v->ns_ +
                              " sh -c '{ sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 "
                              "net.ipv6.conf." + v->peer_if_ + ".disable_ipv6=1 2>/dev/null || true; } && ip addr add " +
                              v->PeerIP(1) + "/24 dev " + v->peer_if_ + " && ip link set " + v->peer_if_ +
                              " up && ip link set lo up'",
                          &ok);
  // The && chain stops at the first step that fails, and out holds its message; the deletions and
  // sysctl settings may fail without stopping it.
  if (!ok) return Fail("make namespace: " + out);
  // Both ends report carrier before anyone sends.
  out = Shell("for i in $(seq 100); do ip link show " + v->host_if_ + " | grep -q LOWER_UP && ip netns exec " + v->ns_ +
                  " ip link show " + v->peer_if_ + " | grep -q LOWER_UP && exit 0; sleep 0.1; done; exit 1",
              &ok, 15);
  if (!ok) return Fail("veth pair not up: " + out);
  return v;
}

VethNamespace::~VethNamespace() {
  bool ok = false;
  Shell("ip link del " + host_if_ + " 2>/dev/null; ip netns del " + ns_ + " 2>/dev/null; true", &ok, 30);
  // Released last, so no other test claims the /24 while the link still carries it; -1 means
  // Create never got one.
  if (lock_fd_ >= 0) close(lock_fd_);
}

// The host has .1, so n starts at 1 for .2, and 253 gives .254, the last usable address.
std::string VethNamespace::PeerIP(int n) const { return net_ + "." + std::to_string(n + 1); }

Status VethNamespace::AddPeerAddress(int n) {
  bool ok = false;
  std::string out = Run("ip addr add " + PeerIP(n) + "/24 dev " + peer_if_, &ok);
  if (!ok) return Fail("add address: " + out);
  return Ok();
}

// The script is quoted here for the inner sh and again by Shell for the outer one, so callers pass
// it unescaped.
std::string VethNamespace::Run(const std::string& script, bool* ok, int timeout_s) const {
  return Shell("exec ip netns exec " + ns_ + " sh -eu -c '" + ReplaceAll(script, "'", "'\\''") + "'", ok, timeout_s);
}

Status VethNamespace::CarriesTCP() const {
  bool ok = false;
  // Port 0 lets the kernel pick a free port, which reaches the client through a file. Without the
  // flush the number would sit in Python's buffer while accept blocks. The text goes between
  // single quotes, so it must contain none.
  std::string listener = "import socket,sys\n"
                         "s = socket.create_server((sys.argv[1], 0))\n"
                         "print(s.getsockname()[1], flush=True)\n"
                         "s.settimeout(15)\n"
                         "s.accept()\n";
  std::string port_file = "/tmp/velnor-netns-" + ns_ + ".port";
  std::string out = Shell("rm -f " + port_file + "; python3 -c '" + listener + "' " + host_ip_ + " > " + port_file +
                              " & for i in $(seq 50); do [ -s " + port_file + " ] && break; sleep 0.1; done; " +
                              "rc=0; ip netns exec " + ns_ + " python3 -c 'import socket,sys,time\n" +
                              "for _ in range(20):\n" +
                              "    try:\n" +
                              "        socket.create_connection((sys.argv[1], int(sys.argv[2])), 1).close(); sys.exit(0)\n" +
                              "    except OSError:\n" +
                              "        time.sleep(0.5)\n" +
                              "sys.exit(1)' " + host_ip_ + " $(cat " + port_file + ") || rc=1; wait || true; rm -f " +
                              port_file + "; exit $rc",
                          &ok, 30);
  // The client's result alone decides: the listener's own exit status is discarded, and its accept
  // timeout keeps the wait from hanging.
  if (!ok) return Fail("a veth pair carries no TCP here: " + out);
  return Ok();
}

Status VethNamespace::WaitReachable(int port) const {
  bool ok = false;
  // A refused connection fails at once, so 40 tries last about 20 seconds; if connects hang
  // instead, Run's 30-second limit ends the probe. sys.exit raises SystemExit, which the OSError
  // handler lets through.
  std::string probe = "import socket,sys,time\n"
                      "for _ in range(40):\n"
                      "    try:\n"
                      "        socket.create_connection((sys.argv[1], int(sys.argv[2])), 1).close(); sys.exit(0)\n"
                      "    except OSError:\n"
                      "        time.sleep(0.5)\n"
                      "sys.exit(1)\n";
  std::string out = Run("python3 -c '" + probe + "' " + host_ip_ + " " + std::to_string(port), &ok, 30);
  if (!ok) return Fail("coordinator not reachable from the namespace: " + out);
  return Ok();
}

}  // namespace velnor::e2e
