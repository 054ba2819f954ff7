#include "core/mux.h"

#include <gtest/gtest.h>

#include "core/http_testing.h"

namespace velnor::core::http {
namespace {

Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    w.WriteHeader(200);
    w.Write(name + " " + r.pattern);
  };
}

TEST(MuxTest, RoutingTable) {
  Mux mux;
  mux.Handle("/", Named("root"));
  mux.Handle("/healthz", Named("health"));
  mux.Handle("/v1/nodes/", Named("nodes"));
  mux.Handle("/v1/nodes/special", Named("special"));
  mux.Handle("/v1/nodes/deep/", Named("deep"));
  mux.Handle("/only-exact", Named("exact"));
  mux.Handle("/exact-and-tree", Named("eat-exact"));
  mux.Handle("/exact-and-tree/", Named("eat-tree"));
  mux.Handle("GET /v1/items", Named("items-get"));
  mux.Handle("POST /v1/items", Named("items-post"));
  mux.Handle("DELETE /v1/mixed/", Named("mixed-delete"));
  mux.Handle("/v1/mixed/x", Named("mixed-x"));
  mux.Handle("PUT /v1/put-only", Named("put-only"));

  struct Case {
    const char* method;
    const char* target;
    int code;
    const char* body_or_location;  // body for 200, Location for 301, Allow for 405
  } cases[] = {
      {"GET", "/healthz", 200, "health /healthz"},
      {"GET", "/healthz/", 200, "root /"},  // exact patterns do not match below themselves
      {"GET", "/unknown", 200, "root /"},
      {"GET", "/v1/nodes/", 200, "nodes /v1/nodes/"},
      {"GET", "/v1/nodes/abc", 200, "nodes /v1/nodes/"},
      {"GET", "/v1/nodes/special", 200, "special /v1/nodes/special"},
      {"GET", "/v1/nodes/special/x", 200, "nodes /v1/nodes/"},
      {"GET", "/v1/nodes/deep/x/y", 200, "deep /v1/nodes/deep/"},
      {"GET", "/v1/nodes", 301, "/v1/nodes/"},
      {"GET", "/v1/nodes?a=1", 301, "/v1/nodes/?a=1"},
      {"GET", "/v1/nodes/deep", 301, "/v1/nodes/deep/"},
      {"GET", "/exact-and-tree", 200, "eat-exact /exact-and-tree"},
      {"GET", "/exact-and-tree/z", 200, "eat-tree /exact-and-tree/"},
      {"GET", "//healthz", 301, "/healthz"},
      {"GET", "/v1/./nodes/../../healthz?q=2", 301, "/healthz?q=2"},
      {"GET", "/v1/nodes//x", 301, "/v1/nodes/x"},
      {"GET", "/v1/items", 200, "items-get GET /v1/items"},
      {"HEAD", "/v1/items", 200, "items-get GET /v1/items"},
      {"POST", "/v1/items", 200, "items-post POST /v1/items"},
      // A pattern for any method still serves what the restricted ones refuse.
      {"PATCH", "/v1/items", 200, "root /"},
      {"DELETE", "/v1/mixed/a", 200, "mixed-delete DELETE /v1/mixed/"},
      {"GET", "/v1/mixed/x", 200, "mixed-x /v1/mixed/x"},
      // A method-restricted subtree falls back to shorter patterns.
      {"GET", "/v1/mixed/a", 200, "root /"},
  };
  for (const auto& c : cases) {
    Request r = testing::NewRequest(c.method, c.target);
    testing::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(w.code, c.code);
    if (c.code == 200) {
      EXPECT_EQ(w.body, c.body_or_location);
    }
    if (c.code == 301) {
      EXPECT_EQ(w.sent_header.Get("Location"), c.body_or_location);
    }
    if (c.code == 405) {
      EXPECT_EQ(w.sent_header.Get("Allow"), c.body_or_location);
      EXPECT_EQ(w.body, "Method Not Allowed\n");
    }
  }
}

TEST(MuxTest, WildcardSegments) {
  Mux mux;
  mux.Handle("/v1/waf/rules", Named("rules"));
  mux.Handle("/v1/waf/rules/{id}", Named("rule"));
  mux.Handle("/v1/waf/rules/{id}/toggle", Named("toggle"));
  mux.Handle("/v1/waf/rules/reload", Named("reload"));
  mux.Handle("/v1/a/{x}/b", Named("xb"));
  mux.Handle("/v1/a/c/{y}", Named("cy"));
  mux.Handle("/v1/t/", Named("tree"));
  mux.Handle("/v1/t/{id}", Named("t-id"));
  struct {
    const char *path;
    int code;
    const char *body;
    const char *id;
  } cases[] = {
      {"/v1/waf/rules/7", 200, "rule /v1/waf/rules/{id}", "7"},
      {"/v1/waf/rules/7/toggle", 200, "toggle /v1/waf/rules/{id}/toggle", "7"},
      {"/v1/waf/rules/reload", 200, "reload /v1/waf/rules/reload", ""},
      {"/v1/waf/rules/", 404, "404 page not found\n", ""},     // a wildcard needs a segment
      {"/v1/waf/rules/7/", 404, "404 page not found\n", ""},   // and no trailing slash
      {"/v1/waf/rules/7/x", 404, "404 page not found\n", ""},
      {"/v1/a/c/b", 200, "cy /v1/a/c/{y}", ""},  // the earlier literal segment wins
      {"/v1/a/d/b", 200, "xb /v1/a/{x}/b", ""},
      {"/v1/t/9", 200, "t-id /v1/t/{id}", "9"},  // a wildcard beats a subtree
      {"/v1/t/9/z", 200, "tree /v1/t/", ""},
  };
  for (const auto& c : cases) {
    Request r = testing::NewRequest("GET", c.path);
    testing::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    SCOPED_TRACE(c.path);
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.body, c.body);
    if (*c.id != 0) {
      EXPECT_EQ(r.path_values["id"], c.id);
    }
  }
  EXPECT_EQ(mux.Lookup("GET", "/v1/waf/rules/3").second, "/v1/waf/rules/{id}");
  // A CONNECT target is not cleaned: an empty or authority-form path
  // matches no wildcard (and must not be split as a path).
  for (const char* path : {"", "host:443", "v1/waf/rules/7"}) {
    Request r = testing::NewRequest("GET", "/");
    r.method = "CONNECT";
    r.path = r.raw_path = r.request_uri = path;
    testing::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.code, 404) << path;
    EXPECT_EQ(mux.Lookup("CONNECT", path).first, nullptr) << path;
  }
}

TEST(MuxTest, MethodNotAllowed) {
  Mux mux;
  mux.Handle("GET /v1/items", Named("items-get"));
  mux.Handle("POST /v1/items", Named("items-post"));
  mux.Handle("PUT /v1/tree/", Named("tree-put"));
  struct {
    const char *method, *path, *allow;
  } cases[] = {{"PATCH", "/v1/items", "GET, HEAD, POST"}, {"GET", "/v1/tree/x", "PUT"}};
  for (const auto& c : cases) {
    Request r = testing::NewRequest(c.method, c.path);
    testing::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.code, 405) << c.path;
    EXPECT_EQ(w.sent_header.Get("Allow"), c.allow);
    EXPECT_EQ(w.body, "Method Not Allowed\n");
  }
}

TEST(MuxTest, NotFoundWithoutRoot) {
  Mux mux;
  mux.Handle("/a", Named("a"));
  Request r = testing::NewRequest("GET", "/b");
  testing::ResponseRecorder w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(r.pattern, "");
}

TEST(MuxTest, EscapesRedirectTargets) {
  Mux mux;
  mux.Handle("/\xC3\xA4/", Named("umlaut"));
  Request r = testing::NewRequest("GET", "/%C3%A4");
  testing::ResponseRecorder w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 301);
  EXPECT_EQ(w.sent_header.Get("Location"), "/%C3%A4/");
}

TEST(MuxTest, LookupAndDuplicates) {
  Mux mux;
  mux.Handle("/x/", Named("x"));
  EXPECT_EQ(mux.Lookup("GET", "/x/y").second, "/x/");
  EXPECT_EQ(mux.Lookup("GET", "/y").first, nullptr);
  EXPECT_DEATH(mux.Handle("/x/", Named("again")), "registered twice");
  EXPECT_DEATH(mux.Handle("nopath", Named("bad")), "must begin");
  mux.Handle("POST /n/{id}", Named("post"));
  mux.Handle("/n/{id}", Named("any"));
  mux.Handle("/a", Named("a"));
  EXPECT_EQ(mux.Patterns(), (std::vector<std::string>{"/a", "/n/{id}", "/x/", "POST /n/{id}"}));
}

}  // namespace
}  // namespace velnor::core::http
