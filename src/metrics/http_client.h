// A small asynchronous HTTP client over libcurl's multi interface: one
// thread drives every transfer, so a slow server never holds up the others.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace velnor::metrics {

struct HttpResponse {
  long status = 0;
  std::string body;
};

class AsyncHttpClient {
 public:
  using Callback = std::function<void(Result<HttpResponse>)>;

  // Starts the client's thread. HTTPS servers are verified against the
  // certificates of ca_file (PEM), or the system's store when it is empty.
  explicit AsyncHttpClient(std::string ca_file = "");
  // Ends transfers still running with "http client closed" and waits for
  // the thread.
  ~AsyncHttpClient();
  AsyncHttpClient(const AsyncHttpClient&) = delete;
  AsyncHttpClient& operator=(const AsyncHttpClient&) = delete;

  // The header bytes an answer may carry; a longer head fails the transfer.
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;

  // Starts a GET of url (http or https only; redirects are not followed)
  // with the given "Name: value" header lines. done runs exactly once, on
  // the client's thread, with the response (any status) or the error: the
  // transfer's own failure, a timeout after timeout, an answer whose body
  // passes max_body bytes or whose head passes kMaxHeaderBytes ("Get
  // \"<url>\": response body larger than <max_body> bytes", "... response
  // header larger than ..."; the transfer stops there), or ctx's error when
  // ctx ends first. done must not block. Thread-safe.
  void Get(const Context& ctx, std::string url, std::vector<std::string> headers, Duration timeout,
           size_t max_body, Callback done);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velnor::metrics
