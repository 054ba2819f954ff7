/*
 * Turns host names and the machine's interfaces into lists of IP addresses. A system lookup is
 * handed to glibc with a timer beside it; the notification and the timer both end in
 * Lookup::Answer, which lets only the first through. LookupAll starts one lookup per name on a
 * given Resolver and gathers the answers under a mutex, and the last to arrive delivers them. In
 * both places the callback is moved out and run after the lock is released, so it may take locks
 * or start further lookups.
 */
#include "ingress/resolver.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/timer.h"

namespace velnor::ingress {
namespace {

std::vector<types::IP> Addresses(const addrinfo* list) {
  std::vector<types::IP> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      types::IP::Bytes4 b;
      // Socket addresses already hold their bytes in network order, so they are copied unswapped.
      memcpy(b.data(), &sa->sin_addr, 4);
      out.push_back(types::IP::From4(b));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      types::IP::Bytes16 b;
      memcpy(b.data(), &sa->sin6_addr, 16);
      out.push_back(types::IP::From16(b));
    }
  }
  return out;
}

// One lookup in flight. glibc owns `request` until its notification runs,
// which drops the last reference the lookup holds of itself.
struct Lookup {
  // Has to stay unchanged while the lookup runs, because request.ar_name points into this string's
  // buffer.
  std::string host;
  addrinfo hints{};
  gaicb request{};
  std::mutex mu;
  bool answered = false;
  std::function<void(LookupResult)> done;
  Registration deadline;

  // The first answer wins; later ones are dropped.
  void Answer(LookupResult r) {
    std::function<void(LookupResult)> fn;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (answered) return;
      answered = true;
      fn = std::move(done);
    }
    deadline = Registration();
    fn(std::move(r));
  }
};

// Takes over the heap-held reference made in LookupIP and deletes its holder; the local copy then
// keeps the Lookup alive to the end. The result list is freed even when the timer has already
// answered and these addresses are dropped.
void Notified(sigval v) {
  auto* self = static_cast<std::shared_ptr<Lookup>*>(v.sival_ptr);
  std::shared_ptr<Lookup> l = std::move(*self);
  delete self;
  int rc = gai_error(&l->request);
  if (rc == 0) {
    std::vector<types::IP> ips = Addresses(l->request.ar_result);
    freeaddrinfo(l->request.ar_result);
    l->request.ar_result = nullptr;
    l->Answer(std::move(ips));
  } else {
    l->Answer(Fail("lookup " + l->host + ": " + gai_strerror(rc)));
  }
}

class SystemResolver : public Resolver {
 public:
  explicit SystemResolver(Duration deadline) : deadline_(deadline) {}

  void LookupIP(std::string host, std::function<void(LookupResult)> done) override {
    auto l = std::make_shared<Lookup>();
    l->host = std::move(host);
    l->done = std::move(done);
    l->hints.ai_family = AF_UNSPEC;
    l->hints.ai_socktype = SOCK_STREAM;  // one entry per address
    l->request.ar_name = l->host.c_str();
    l->request.ar_request = &l->hints;
    // The timer holds only a weak reference. A strong one would form a cycle, since the Lookup
    // owns the timer's registration.
    std::weak_ptr<Lookup> weak = l;
    l->deadline = RunAfter(deadline_, [weak] {
      if (auto s = weak.lock()) s->Answer(Fail("lookup " + s->host + ": timed out"));
    });
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD;
    ev.sigev_notify_function = Notified;
    // The strong reference for glibc: after a timeout it may still write into request, so the
    // Lookup must outlive the answer to the caller.
    auto* self = new std::shared_ptr<Lookup>(l);
    ev.sigev_value.sival_ptr = self;
    gaicb* list[1] = {&l->request};
    int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &ev);
    if (rc != 0) {
      delete self;
      l->Answer(Fail("lookup " + l->host + ": " + gai_strerror(rc)));
    }
  }

 private:
  Duration deadline_;
};

}  // namespace

std::shared_ptr<Resolver> NewSystemResolver(Duration deadline) { return std::make_shared<SystemResolver>(deadline); }

InterfaceLister SystemInterfaces() {
  return []() -> Result<std::vector<types::IP>> {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return Fail(std::string("list interface addresses: ") + strerror(errno));
    std::vector<types::IP> out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // An interface without an address is listed with a null ifa_addr.
      if (a->ifa_addr == nullptr) continue;
      if (a->ifa_addr->sa_family == AF_INET) {
        types::IP::Bytes4 b;
        memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
        out.push_back(types::IP::From4(b));
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        types::IP::Bytes16 b;
        memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
        out.push_back(types::IP::From16(b));
      }
    }
    freeifaddrs(list);
    return out;
  };
}

void LookupAll(Resolver& resolver, std::vector<std::string> names, std::function<void(LookupAnswers)> done) {
  struct Gather {
    std::mutex mu;
    LookupAnswers answers;
    size_t left = 0;
    std::function<void(LookupAnswers)> done;
  };
  // With no names there would be no lookup to bring the count down, and done would never be
  // called.
  if (names.empty()) return done({});
  auto g = std::make_shared<Gather>();
  // The full count is set before the first lookup, since a resolver may answer before it returns;
  // counting up inside the loop could reach zero after the first name.
  g->left = names.size();
  g->done = std::move(done);
  for (std::string& name : names) {
    std::string key = name;
    resolver.LookupIP(std::move(name), [g, key](LookupResult r) {
      std::function<void(LookupAnswers)> fn;
      LookupAnswers all;
      {
        std::lock_guard<std::mutex> lock(g->mu);
        // Duplicate names share one entry but each still counts: for "a" twice, done runs after
        // two answers with one entry, the later.
        g->answers.insert_or_assign(key, std::move(r));
        if (--g->left != 0) return;
        fn = std::move(g->done);
        all = std::move(g->answers);
      }
      fn(std::move(all));
    });
  }
}

}  // namespace velnor::ingress
