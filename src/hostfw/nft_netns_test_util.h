// A network namespace of the test's own and a runner that runs every
// program inside it, so real nft and fail2ban never touch the host.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "hostfw/runner.h"

namespace velnor::hostfw::testing {

// Rewrites each call to "ip netns exec <ns> <program> <args>" and hands it to the real runner.
// With ns_ "wafpn23456x1", nft "-j" runs as "ip netns exec wafpn23456x1 nft -j".
class NamespaceRunner : public CommandRunner {
 public:
  explicit NamespaceRunner(std::string ns) : ns_(std::move(ns)), inner_(NewRealCommandRunner()) {}
  CommandOutput Run(const Context& ctx, std::string_view name, const std::optional<std::string>& stdin_text,
                    const std::vector<std::string>& args) override {
    std::vector<std::string> a = {"netns", "exec", ns_, std::string(name)};
    a.insert(a.end(), args.begin(), args.end());
    return inner_->Run(ctx, "ip", stdin_text, a);
  }
  std::unique_ptr<CommandSession> StartSession(std::string_view name, const std::vector<std::string>& args,
                                               const std::vector<std::string>& env, CommandOutput* out) override {
    std::vector<std::string> a = {"netns", "exec", ns_, std::string(name)};
    a.insert(a.end(), args.begin(), args.end());
    // The extra environment is set on ip, which passes its own environment on to the program it
    // runs.
    return inner_->StartSession("ip", a, env, out);
  }

 private:
  std::string ns_;
  std::shared_ptr<CommandRunner> inner_;
};

// Owns one namespace from Create to destruction. A runner kept longer than that names a namespace
// already deleted.
class Namespace {
 public:
  // prefix: a few [a-z]; null when namespaces or nft are missing here.
  static std::unique_ptr<Namespace> Create(std::string_view prefix) {
    // Making a namespace needs root. The fixture skips its tests on null instead of failing them.
    if (getuid() != 0 || !LookPath("ip") || !LookPath("nft")) return nullptr;
    // The process id keeps parallel test programs apart, the counter the tests within one: pid
    // 123456 and a second call give "<prefix>23456x1".
    std::string name = std::string(prefix) + std::to_string(getpid() % 100000) + "x" + std::to_string(counter()++);
    auto real = NewRealCommandRunner();
    // Clears a leftover of the same name from a killed run. The result is ignored, as there is
    // usually nothing to delete.
    real->Run(Context::Background(), "ip", std::nullopt, {"netns", "del", name});
    if (real->Run(Context::Background(), "ip", std::nullopt, {"netns", "add", name}).error) return nullptr;
    return std::unique_ptr<Namespace>(new Namespace(name));
  }
  ~Namespace() {
    static_cast<void>(NewRealCommandRunner()->Run(Context::Background(), "ip", std::nullopt, {"netns", "del", name_}));
  }
  const std::string& name() const { return name_; }
  std::shared_ptr<CommandRunner> runner() const { return runner_; }

 private:
  // name_ must stay declared before runner_, which is built from it.
  explicit Namespace(std::string name) : name_(std::move(name)), runner_(std::make_shared<NamespaceRunner>(name_)) {}
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string name_;
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace velnor::hostfw::testing

namespace velnor::hostfw {

// A temporary folder removed with its contents.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wafp-hostfw-XXXXXX").string();
    // mkdtemp fills in the X's within tmpl itself. On failure the path stays empty and the
    // destructor removes nothing.
    path_ = mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velnor::hostfw
