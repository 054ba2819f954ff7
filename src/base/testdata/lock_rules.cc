// Checked by lock_rules_check.cmake with clang's -Wthread-safety: passes as
// is, and must be refused with BREAK_RULE defined.
#include "base/mutex.h"

namespace {
class Counter {
 public:
  void Add() {
    velnor::MutexLock l(mu_);
    AddLocked();
    l.Unlock();
    l.Lock();
    ready_.Signal();
  }
  int Read() {
    velnor::ReaderMutexLock l(names_mu_);
    velnor::MutexLock c(mu_);
    while (n_ == 0) ready_.Wait(mu_);
    return n_ + names_;
  }
#ifdef BREAK_RULE
  void Racy() { AddLocked(); }
#endif

 private:
  void AddLocked() REQUIRES(mu_) { n_++; }
  velnor::Mutex mu_;
  velnor::CondVar ready_;
  int n_ GUARDED_BY(mu_) = 0;
  velnor::SharedMutex names_mu_;
  int names_ GUARDED_BY(names_mu_) = 0;
};
}  // namespace

int main() { return Counter().Read(); }
