/*
 * Hands GET requests from calling threads to one background thread that runs them on a libcurl
 * multi handle. Get builds the whole transfer, ties it to its context and queues it under a mutex.
 * The thread's loop swaps the queues out, adds new transfers to the multi handle and ends each one
 * through a common step that frees it before its callback runs. A context that ends only queues an
 * id and wakes the thread, so running handles are touched by that thread alone. Destroying the
 * client stops and joins the thread, then answers what is still queued.
 */
#include "metrics/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace velnor::metrics {
namespace {

std::once_flag curl_init_once;

}  // namespace

// mu guards closing, next_id, incoming and cancelled. While the thread runs, multi belongs to it,
// except that other threads may wake it. ca_file is set before the thread starts and only read
// afterwards.
struct AsyncHttpClient::State {
  struct Transfer {
    uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    HttpResponse response;
    Callback done;
    Context ctx;
    Registration on_done;
    char error[CURL_ERROR_SIZE] = {};
    size_t max_body = 0;
    size_t header_bytes = 0;
    const char* too_large = nullptr;  // the part of the answer past its limit

    // The handle goes first, since it still refers to the header list, which libcurl does not
    // copy.
    ~Transfer() {
      if (easy != nullptr) curl_easy_cleanup(easy);
      if (headers != nullptr) curl_slist_free_all(headers);
    }
  };

  State() {
    std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
  }
  ~State() { curl_multi_cleanup(multi); }

  // curl's write and header callbacks; a short count makes curl end the
  // transfer with a write error.
  static size_t AppendBody(char* data, size_t size, size_t n, void* user);
  static size_t CountHeader(char* data, size_t size, size_t n, void* user);

  // The one multi function that other threads may call during a poll. A wake sent while the thread
  // is busy makes its next poll return at once, so a queued request does not wait out the poll's
  // second.
  void Wake() { curl_multi_wakeup(multi); }
  void Run();
  void Finish(std::unique_ptr<Transfer> t, Result<HttpResponse> result);

  CURLM* multi = nullptr;
  std::string ca_file;
  std::mutex mu;
  bool closing = false;
  uint64_t next_id = 1;
  std::deque<std::unique_ptr<Transfer>> incoming;
  std::vector<uint64_t> cancelled;
  // Owned by the client thread.
  std::map<uint64_t, std::unique_ptr<Transfer>> active;
  std::set<uint64_t> early_cancels;
  uint64_t max_added = 0;
  std::thread thread;
};

size_t AsyncHttpClient::State::AppendBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * n;
  // The stored body never exceeds max_body, so the subtraction cannot wrap. With max_body 10 and 8
  // bytes stored, 2 more are taken and 3 are refused.
  if (bytes > t->max_body - t->response.body.size()) {
    t->too_large = "body";
    return 0;
  }
  t->response.body.append(data, bytes);
  return bytes;
}

size_t AsyncHttpClient::State::CountHeader(char*, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Adds up all header lines of the transfer; exactly kMaxHeaderBytes still passes, one byte more
  // does not.
  t->header_bytes += size * n;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->too_large = "header";
    return 0;
  }
  return size * n;
}

// The handle must leave multi before it is freed. The callback is moved out first because it lives
// in the transfer, which is destroyed before done runs.
void AsyncHttpClient::State::Finish(std::unique_ptr<Transfer> t, Result<HttpResponse> result) {
  curl_multi_remove_handle(multi, t->easy);
  t->on_done.Cancel();
  Callback done = std::move(t->done);
  t.reset();
  done(std::move(result));
}

void AsyncHttpClient::State::Run() {
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> fresh;
    std::vector<uint64_t> gone;
    bool stop;
    {
      // Swapped out so that mu is not held while callbacks run; a callback that calls Get would
      // otherwise lock it twice.
      std::lock_guard lock(mu);
      fresh.swap(incoming);
      gone.swap(cancelled);
      stop = closing;
    }
    for (auto& t : fresh) {
      uint64_t id = t->id;
      max_added = id;
      curl_multi_add_handle(multi, t->easy);
      active.emplace(id, std::move(t));
      if (early_cancels.erase(id) > 0) gone.push_back(id);
    }
    for (uint64_t id : gone) {
      auto it = active.find(id);
      if (it == active.end()) {
        // A context that ended before its transfer reached this thread.
        if (id > max_added) early_cancels.insert(id);
        continue;
      }
      auto t = std::move(it->second);
      active.erase(it);
      Error err = t->ctx.Err().value_or(ErrCanceled);
      Finish(std::move(t), Fail(err));
    }
    if (stop) {
      while (!active.empty()) {
        auto t = std::move(active.begin()->second);
        active.erase(active.begin());
        Finish(std::move(t), Fail("http client closed"));
      }
      return;
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      // Copied out before Finish, because removing the handle from multi invalidates msg.
      CURLcode code = msg->data.result;
      auto it = active.find(raw->id);
      if (it == active.end()) continue;
      auto t = std::move(it->second);
      active.erase(it);
      if (code != CURLE_OK) {
        std::string text = "Get \"" + t->url + "\": ";
        if (t->too_large != nullptr) {
          size_t limit = std::string_view(t->too_large) == "body" ? t->max_body : kMaxHeaderBytes;
          text += fmt::format("response {} larger than {} bytes", t->too_large, limit);
        } else {
          text += t->error[0] != '\0' ? t->error : curl_easy_strerror(code);
        }
        Finish(std::move(t), Fail(std::move(text)));
        continue;
      }
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
      HttpResponse resp = std::move(t->response);
      Finish(std::move(t), std::move(resp));
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

AsyncHttpClient::AsyncHttpClient(std::string ca_file) : state_(std::make_shared<State>()) {
  state_->ca_file = std::move(ca_file);
  // A raw pointer is enough because the destructor joins the thread before it lets go of state_.
  state_->thread = std::thread([s = state_.get()] { s->Run(); });
}

AsyncHttpClient::~AsyncHttpClient() {
  {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
  }
  state_->Wake();
  state_->thread.join();
  // Requests queued after the thread stopped looking.
  std::deque<std::unique_ptr<State::Transfer>> left;
  {
    std::lock_guard lock(state_->mu);
    left.swap(state_->incoming);
  }
  for (auto& t : left) {
    t->on_done.Cancel();
    Callback done = std::move(t->done);
    t.reset();
    done(Fail("http client closed"));
  }
}

void AsyncHttpClient::Get(const Context& ctx, std::string url, std::vector<std::string> headers,
                          Duration timeout, size_t max_body, Callback done) {
  if (auto err = ctx.Err()) {
    done(Fail(*err));
    return;
  }
  auto t = std::make_unique<State::Transfer>();
  t->url = std::move(url);
  t->ctx = ctx;
  t->done = std::move(done);
  t->max_body = max_body;
  t->easy = curl_easy_init();
  if (t->easy == nullptr) {
    Callback cb = std::move(t->done);
    cb(Fail("http client: cannot create a transfer"));
    return;
  }
  for (const std::string& h : headers) t->headers = curl_slist_append(t->headers, h.c_str());
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.Milliseconds()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, State::AppendBody);
  // These raw pointers stay valid while the unique_ptr passes from queue to map, since the
  // transfer itself does not move. Run reads the CURLOPT_PRIVATE one back to find the transfer's
  // id.
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, State::CountHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  if (!state_->ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, state_->ca_file.c_str());

  // A context may outlive the client, so its callback must not keep the state alive.
  std::weak_ptr<State> weak = state_;
  {
    std::lock_guard lock(state_->mu);
    t->id = state_->next_id++;
  }
  uint64_t id = t->id;
  // The context may end at any time, on any thread: the client thread is
  // told and ends the transfer itself.
  t->on_done = ctx.OnDone([weak, id] {
    if (auto s = weak.lock()) {
      {
        std::lock_guard lock(s->mu);
        s->cancelled.push_back(id);
      }
      s->Wake();
    }
  });
  {
    std::lock_guard lock(state_->mu);
    state_->incoming.push_back(std::move(t));
  }
  state_->Wake();
}

}  // namespace velnor::metrics
