// The XDP access list: a program in one interface's driver that passes or
// drops IPv4 packets against an ordered table of up to 1024 rules in the
// map "acl_rules", with a default in "acl_meta". Compiled from the
// embedded source with clang at load, loaded and attached with libbpf.
// The coordinator never enables it and writes no rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "core/log.h"

struct bpf_object;
struct bpf_link;
struct bpf_map;
struct bpf_program;

namespace velnor::hostfw {

// "xdp acl unavailable": no clang, or the program does not compile.
extern const Error ErrXDPUnavailable;

enum class XDPMode { kUnspecified = 0, kNative = 1, kGeneric = 2, kOffload = 3 };
std::string_view XDPModeString(XDPMode m);

struct XDPConfig {
  std::string program_path;
  std::string interface;
  XDPMode mode = XDPMode::kUnspecified;
  int64_t map_size = 0;
};
XDPConfig DefaultXDPConfig();

// The embedded program text ("xdp_acl.c").
std::string_view XDPACLSource();

// Compiles the embedded source in a fresh temporary folder (removed on
// every way out). Errors wrap ErrXDPUnavailable when clang is missing or
// fails.
Result<std::string> CompileXDPObject();

// The rule record of "acl_rules" (24 bytes; addresses and masks in network
// byte order, ports in host order).
struct ACLRule {
  uint32_t src_ip = 0, src_mask = 0, dst_ip = 0, dst_mask = 0;
  uint8_t proto = 0, action = 0;
  uint16_t port_start = 0, port_end = 0, pad = 0;
};
static_assert(sizeof(ACLRule) == 24);

struct ACLMeta {
  uint32_t has_rules = 0, default_action = 0, rule_count = 0;
};

class Controller {
 public:
  // Lifts the locked-memory limit, compiles, loads and attaches xdp_acl to
  // interface (looked up in the calling thread's network namespace), then
  // writes the meta entry for no rules. Errors as "xdp acl ...: ...".
  static Result<std::unique_ptr<Controller>> New(std::string_view interface, core::StructuredLogger* logger);
  ~Controller();
  // Detaches the program and frees the maps; the detach's error.
  Status Close();

  // Meta for n rules: has_rules n > 0, default_action 1 when n <= 0 (pass
  // everything) else 0, rule_count n.
  Status UpdateMeta(uint32_t n);
  Status ResetMeta() { return UpdateMeta(0); }

  // For tests: write a rule, read the meta, run the program on a frame
  // (its XDP verdict: 1 drop, 2 pass).
  Status SetRule(uint32_t index, const ACLRule& rule);
  Status WriteMeta(const ACLMeta& meta);
  Result<ACLMeta> Meta() const;
  Result<uint32_t> TestRun(const std::string& frame) const;

 private:
  Controller() = default;
  std::string interface_;
  bpf_object* object_ = nullptr;
  bpf_link* link_ = nullptr;
  bpf_map* rules_ = nullptr;
  bpf_map* meta_ = nullptr;
  bpf_program* program_ = nullptr;
  core::StructuredLogger* logger_ = nullptr;
  Mutex mu_;
};

class XDPLoader {
 public:
  explicit XDPLoader(core::StructuredLogger* logger) : logger_(logger) {}
  // Defaults for an empty configuration, path as program_path (logged
  // only; the embedded source is always compiled). Error: "XDP load
  // failed: ...".
  Status LoadProgram(std::string_view path);
  bool loaded() const { return loaded_; }
  Controller* controller() { return controller_.get(); }

 private:
  core::StructuredLogger* logger_;
  std::unique_ptr<Controller> controller_;
  XDPConfig config_;
  bool loaded_ = false;
};

}  // namespace velnor::hostfw
