/*
 * Compiles the embedded packet filter with clang, loads it through libbpf, attaches it to one
 * interface, and reads and writes its two maps. XDPLoader::LoadProgram calls Controller::New,
 * which gets the object bytes from CompileXDPObject and opens them from memory. The controller
 * then owns the object and the link, while its program and map pointers are borrowed from the
 * object. Close sets all of them to null, and calls made after it fail with "xdp acl closed".
 */
#include "hostfw/xdp.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/strings.h"
#include "hostfw/runner.h"

namespace velnor::hostfw {

const Error ErrXDPUnavailable("xdp acl unavailable");

std::string_view XDPModeString(XDPMode m) {
  switch (m) {
    case XDPMode::kNative: return "native";
    case XDPMode::kGeneric: return "generic";
    case XDPMode::kOffload: return "offload";
    default: return "unspecified";
  }
}

XDPConfig DefaultXDPConfig() { return {"/var/lib/velnor/xdp_acl.o", "eth0", XDPMode::kNative, 10000}; }

namespace {

// Takes both error styles used here: errno is positive, while libbpf calls return the negated
// value. An err of -2 and one of 2 give the same text.
Error Errno(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, strerror(err < 0 ? -err : err)));
}

}  // namespace

// Returns the object's bytes rather than a path, because the folder it was built in is gone once
// this returns. clang is looked up before the folder is made, so a missing compiler leaves nothing
// to remove.
Result<std::string> CompileXDPObject() {
  std::optional<std::string> clang = LookPath("clang");
  if (!clang) return Fail(WrapWith(ErrXDPUnavailable, ErrXDPUnavailable.message() + ": clang not found"));
  std::string tmpl = (std::filesystem::temp_directory_path() / "VELNOR-xdpXXXXXX").string();
  // mkdtemp replaces the six X characters in place, so tmpl holds the real folder name only after
  // this call.
  if (mkdtemp(tmpl.data()) == nullptr) return Fail(Errno("xdp acl temp dir", errno));
  // Built only once the folder exists, so it copies the final name. The error_code overload keeps
  // a failed removal from throwing out of a destructor.
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{tmpl};
  std::string src = tmpl + "/xdp_acl.c", obj = tmpl + "/xdp_acl.o";
  Status wrote = WriteFileAtomic(src, XDPACLSource(), 0600);
  if (!wrote) return Fail(Wrap(wrote.error(), "xdp acl write source"));
  // The BPF target finds asm/types.h only under the multiarch folder.
  CommandOutput out = NewRealCommandRunner()->Run(
      Context::Background(), *clang, std::nullopt,
      {"-O2", "-g", "-target", "bpf", "-I/usr/include/x86_64-linux-gnu", "-c", src, "-o", obj, "-D__TARGET_ARCH_x86"});
  if (out.error) {
    std::string text(TrimSpace(out.stdout_text + out.stderr_text));
    return Fail(WrapWith(ErrXDPUnavailable, ErrXDPUnavailable.message() + ": clang failed: " + text));
  }
  std::ifstream in(obj, std::ios::binary);
  if (!in) return Fail(Errno("xdp acl read object", errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// From the point where c exists, an early return destroys it, and Close then releases whatever was
// already set; members not reached yet are still null. The limit is raised before the load, as
// older kernels charge the maps against it.
Result<std::unique_ptr<Controller>> Controller::New(std::string_view interface, core::StructuredLogger* logger) {
  if (interface.empty()) return Fail("xdp acl interface is empty");
  // Without the right to lift the hard limit, the soft one goes up to it
  // (kernels since 5.11 charge BPF memory to the cgroup instead).
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY}, cur{};
  if (setrlimit(RLIMIT_MEMLOCK, &unlimited) != 0) {
    if (getrlimit(RLIMIT_MEMLOCK, &cur) != 0) return Fail(Errno("xdp acl rlimit", errno));
    cur.rlim_cur = cur.rlim_max;
    if (setrlimit(RLIMIT_MEMLOCK, &cur) != 0) return Fail(Errno("xdp acl rlimit", errno));
  }
  // if_nametoindex needs a terminated string, which a string_view does not promise.
  std::string name(interface);
  unsigned ifindex = if_nametoindex(name.c_str());
  if (ifindex == 0) return Fail(Errno("xdp acl interface lookup", errno));
  VELNOR_ASSIGN_OR_RETURN(std::string object, CompileXDPObject());

  std::unique_ptr<Controller> c(new Controller());
  c->interface_ = name;
  c->logger_ = logger;
  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = "xdp_acl");
  c->object_ = bpf_object__open_mem(object.data(), object.size(), &opts);
  if (c->object_ == nullptr) return Fail(Errno("xdp acl open object", errno));
  if (int err = bpf_object__load(c->object_); err != 0) return Fail(Errno("xdp acl load collection", err));
  c->program_ = bpf_object__find_program_by_name(c->object_, "xdp_acl");
  if (c->program_ == nullptr) return Fail("xdp acl program missing");
  c->rules_ = bpf_object__find_map_by_name(c->object_, "acl_rules");
  if (c->rules_ == nullptr) return Fail("xdp acl rules map missing");
  c->meta_ = bpf_object__find_map_by_name(c->object_, "acl_meta");
  if (c->meta_ == nullptr) return Fail("xdp acl meta map missing");
  c->link_ = bpf_program__attach_xdp(c->program_, static_cast<int>(ifindex));
  if (c->link_ == nullptr) return Fail(Errno("xdp acl attach", errno));
  // A new array map is all zeroes, which the program reads as no rules and a default of drop. This
  // entry sets default_action to 1, so an empty table passes packets.
  VELNOR_RETURN_IF_ERROR(c->ResetMeta());
  return c;
}

Controller::~Controller() { Close().IgnoreError("destroyed: nothing to report to"); }

// May be called again, as the destructor does after an explicit Close: each pointer is null by
// then. The link goes before the object that holds its program. A failed detach is remembered, but
// the object is closed all the same. The maps and the program are freed with the object, so they
// are only set to null.
Status Controller::Close() {
  Status st = Ok();
  if (link_ != nullptr) {
    if (int err = bpf_link__destroy(link_); err != 0) st = Fail(Errno("xdp acl detach", err));
    link_ = nullptr;
  }
  if (object_ != nullptr) bpf_object__close(object_);
  object_ = nullptr;
  rules_ = meta_ = nullptr;
  program_ = nullptr;
  return st;
}

// For n = 0 this writes {0, 1, 0}, for n = 3 {1, 0, 3}. The packet program reads only the last two
// values.
Status Controller::UpdateMeta(uint32_t n) { return WriteMeta({n > 0 ? 1u : 0u, n == 0 ? 1u : 0u, n}); }

Status Controller::WriteMeta(const ACLMeta& m) {
  MutexLock l(mu_);
  if (meta_ == nullptr) return Fail("xdp acl closed");
  uint32_t key = 0;
  if (int err = bpf_map__update_elem(meta_, &key, sizeof key, &m, sizeof m, BPF_ANY); err != 0) {
    return Fail(Errno("xdp acl meta update", err));
  }
  return Ok();
}

// The map has 1024 entries, so an index of 1024 or more makes the update fail. A rule is consulted
// only while rule_count is greater than its index; write the rules first and the meta entry last.
Status Controller::SetRule(uint32_t index, const ACLRule& rule) {
  MutexLock l(mu_);
  if (rules_ == nullptr) return Fail("xdp acl closed");
  if (int err = bpf_map__update_elem(rules_, &index, sizeof index, &rule, sizeof rule, BPF_ANY); err != 0) {
    return Fail(Errno("xdp acl rule update", err));
  }
  return Ok();
}

Result<ACLMeta> Controller::Meta() const {
  if (meta_ == nullptr) return Fail("xdp acl closed");
  ACLMeta m;
  uint32_t key = 0;
  if (int err = bpf_map__lookup_elem(meta_, &key, sizeof key, &m, sizeof m, 0); err != 0) {
    return Fail(Errno("xdp acl meta lookup", err));
  }
  return m;
}

// The kernel runs the loaded program on a copy of the frame, using the current map contents, and
// hands its return value back in retval.
Result<uint32_t> Controller::TestRun(const std::string& frame) const {
  if (program_ == nullptr) return Fail("xdp acl closed");
  LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame.data(), .data_size_in = static_cast<uint32_t>(frame.size()));
  if (int err = bpf_prog_test_run_opts(bpf_program__fd(program_), &opts); err != 0) {
    return Fail(Errno("xdp acl test run", err));
  }
  return opts.retval;
}

// An empty interface replaces the whole configuration, so path is applied after it or it would be
// lost. controller_ and loaded_ change only on success; a failed call leaves an earlier controller
// in place.
Status XDPLoader::LoadProgram(std::string_view path) {
  if (config_.interface.empty()) config_ = DefaultXDPConfig();
  if (!path.empty()) config_.program_path = std::string(path);
  if (logger_ != nullptr) {
    logger_->Info("xdp_load_program", {{"interface", config_.interface},
                                       {"mode", XDPModeString(config_.mode)},
                                       {"program", config_.program_path}});
  }
  auto c = Controller::New(config_.interface, logger_);
  if (!c) {
    if (logger_ != nullptr) logger_->Error("xdp_load_failed", {{"error", c.error()}, {"interface", config_.interface}});
    return Fail(Wrap(c.error(), "XDP load failed"));
  }
  controller_ = std::move(*c);
  loaded_ = true;
  if (logger_ != nullptr) {
    logger_->Info("xdp_loaded_successfully", {{"interface", config_.interface}, {"mode", XDPModeString(config_.mode)}});
  }
  return Ok();
}

}  // namespace velnor::hostfw
