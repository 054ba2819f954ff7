// Inspect (capture, sanitise, decode every candidate, run the plan, walk
// the rules) against the floor it is built on: one bare RE2::Set of the
// built-in body patterns over the already decoded body candidate. The
// ratio Inspect / BareSet is the figure; heap per inspected body is
// measured with heaptrack over --benchmark_filter=Inspect/1MiB.
// BareSetAllCandidates is the goal's literal reading (every candidate,
// every pattern), shown beside the stricter BareSet.
// Also: a small request with 1,000 stored condition rules (a third of them
// "matches") against the baseline alone, and the reputation Lookup on both
// databases against bare MMDB_lookup_string and MMDB_get_value.
#include <benchmark/benchmark.h>

#include <maxminddb.h>
#include <re2/set.h>

#include <cstdlib>
#include <filesystem>

#include "core/http_testing.h"
#include "waf/decode.h"
#include "waf/condition_rules.h"
#include "waf/engine.h"
#include "waf/reputation.h"

namespace {

using namespace velnor;

std::string JSONBody(size_t size) {
  std::string s = "{\"items\":[";
  int i = 0;
  while (s.size() + 120 < size) {
    if (i > 0) s += ",";
    s += "{\"id\":\"node-" + std::to_string(i) + "\",\"name\":\"laptop " + std::to_string(i) +
         "\",\"mesh_ip\":\"100.64.0." + std::to_string(i % 250) + "\",\"tags\":[\"dev\",\"linux\"]}";
    ++i;
  }
  return s + "]}";
}

core::http::Request NewBodyRequest(const std::string& body) {
  auto r = core::http::testing::NewRequest("POST", "/v1/nodes/import?dry_run=true", body);
  r.content_length = static_cast<int64_t>(body.size());
  r.header.Set("Content-Type", "application/json");
  r.header.Set("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0");
  r.header.Set("Authorization", "Bearer 0123456789abcdef");
  return r;
}

void Inspect(benchmark::State& state, size_t size) {
  std::string body = JSONBody(size);
  waf::Engine& e = waf::GetEngine();
  for (auto _ : state) {
    core::http::Request r = NewBodyRequest(body);
    benchmark::DoNotOptimize(e.Inspect(r, "192.0.2.1"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The same built-in patterns that look at bodies, as one set, over the
// body candidate decoded once beforehand.
void BareSet(benchmark::State& state, size_t size) {
  std::string candidate = waf::InspectionCandidate(JSONBody(size));
  RE2::Options opts;
  opts.set_max_mem(64 << 20);
  RE2::Set set(opts, RE2::UNANCHORED);
  for (const waf::Rule& r : waf::BaselineRules()) {
    bool body = r.fields.empty();
    for (const std::string& f : r.fields) body |= f == "body";
    if (r.pattern != nullptr && body && !waf::IsSSRFCategory(r)) set.Add(r.pattern->pattern(), nullptr);
  }
  set.Compile();
  std::vector<int> hits;
  for (auto _ : state) {
    hits.clear();
    benchmark::DoNotOptimize(set.Match(candidate, &hits));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * candidate.size()));
}

// The literal reading of the goal, beside the stricter BareSet: every
// candidate Inspect searches (path, query, parameters, body, method, the
// header candidates), decoded beforehand, through one set of every
// non-SSRF pattern, as the engine's plan holds them.
void BareSetAllCandidates(benchmark::State& state, size_t size) {
  std::string body = JSONBody(size);
  core::http::Request r = NewBodyRequest(body);
  // The path and the query reach the patterns decoded twice, as in the
  // request context; Content-Type is in two header sets.
  std::vector<std::string> candidates = {waf::InspectionCandidate(waf::DecodeURLRecursive(r.path)),
                                         waf::InspectionCandidate(waf::DecodeURLRecursive(r.raw_query))};
  std::vector<std::string> texts = {body, r.method};
  for (const auto& [k, v] : waf::ParseFormPairs(r.raw_query).pairs) {
    texts.push_back(k);
    texts.push_back(v);
  }
  for (const char* h : {"User-Agent", "Content-Type", "Content-Type", "Authorization"}) {
    texts.push_back(std::string(h) + ": " + r.header.Get(h));
  }
  for (const std::string& t : texts) candidates.push_back(waf::InspectionCandidate(t));
  RE2::Options opts;
  opts.set_max_mem(64 << 20);
  RE2::Set set(opts, RE2::UNANCHORED);
  for (const waf::Rule& rule : waf::BaselineRules()) {
    if (rule.pattern != nullptr && !waf::IsSSRFCategory(rule)) set.Add(rule.pattern->pattern(), nullptr);
  }
  set.Compile();
  std::vector<int> hits;
  for (auto _ : state) {
    for (const std::string& c : candidates) {
      hits.clear();
      benchmark::DoNotOptimize(set.Match(c, &hits));
    }
  }
}

core::http::Request SmallRequest() {
  auto r = core::http::testing::NewRequest("GET", "/v1/nodes?limit=50&cursor=abc");
  r.header.Set("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0");
  r.header.Set("Authorization", "Bearer 0123456789abcdef");
  r.header.Set("Accept", "application/json");
  return r;
}

// 1,000 stored condition rules that all miss the request, so the walk
// evaluates every one; every third a "matches" on its own pattern.
std::vector<waf::Rule> StoredConditionRules() {
  std::vector<waf::Rule> rules;
  const char* fields[] = {"path", "user_agent", "query", "header", "method"};
  const char* ops[] = {"eq", "starts_with", "contains", "in", "ends_with"};
  for (int i = 0; i < 1000; ++i) {
    std::string n = std::to_string(i);
    std::string cond;
    if (i % 3 == 0) {
      cond = R"({"field":"path","operator":"matches","value":"^/private/)" + n + R"(/[a-z]+$"})";
    } else {
      std::string field = fields[i % 5];
      cond = R"({"field":")" + field + R"(","operator":")" + ops[i % 5] + R"(","value":"nomatch-)" + n + "\"" +
             (field == "header" ? R"(,"header_name":"X-Tenant")" : "") + "}";
    }
    auto d = waf::ParseRuleDefinitionJSON(R"({"logic":"and","conditions":[)" + cond + "]}");
    if (!d) std::abort();
    waf::Rule r;
    r.id = "stored." + n;
    r.name = r.id;
    r.category = "policy";
    r.action = "block";
    r.definition = *d;
    rules.push_back(std::move(r));
  }
  return rules;
}

void SmallBaseline(benchmark::State& state) {
  waf::Engine e;
  e.UpdateRules(waf::BaselineRules());
  for (auto _ : state) {
    core::http::Request r = SmallRequest();
    benchmark::DoNotOptimize(e.Inspect(r, "192.0.2.1"));
  }
}

void SmallWithStoredRules(benchmark::State& state) {
  waf::Engine e;
  e.UpdateRules(waf::BuildManagedRuleSet(StoredConditionRules()));
  for (auto _ : state) {
    core::http::Request r = SmallRequest();
    benchmark::DoNotOptimize(e.Inspect(r, "192.0.2.1"));
  }
}

// The two small databases of the reputation tests, written once.
struct Databases {
  std::string dir;
  Databases() {
    dir = std::filesystem::temp_directory_path() / "velnor-bench-mmdb-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    std::string cmd = std::string("perl ") + VELNOR_WAF_TESTDATA + "/write_mmdb.pl " + dir;
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  ~Databases() { std::filesystem::remove_all(dir); }
};
Databases& DBs() {
  static Databases d;
  return d;
}

void Lookup(benchmark::State& state) {
  auto r = waf::Resolver::Open(DBs().dir + "/asn.mmdb", DBs().dir + "/country.mmdb");
  if (!r) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize((*r)->Lookup("198.51.100.7"));
}

// The same four fields read with the library alone.
void BareLookup(benchmark::State& state) {
  MMDB_s asn{}, country{};
  if (MMDB_open((DBs().dir + "/asn.mmdb").c_str(), MMDB_MODE_MMAP, &asn) != MMDB_SUCCESS) std::abort();
  if (MMDB_open((DBs().dir + "/country.mmdb").c_str(), MMDB_MODE_MMAP, &country) != MMDB_SUCCESS) std::abort();
  for (auto _ : state) {
    int gai = 0, err = 0;
    MMDB_entry_data_s d{};
    MMDB_lookup_result_s a = MMDB_lookup_string(&asn, "198.51.100.7", &gai, &err);
    if (a.found_entry) {
      MMDB_get_value(&a.entry, &d, "autonomous_system_number", nullptr);
      benchmark::DoNotOptimize(d.uint32);
      MMDB_get_value(&a.entry, &d, "autonomous_system_organization", nullptr);
      benchmark::DoNotOptimize(std::string(d.utf8_string, d.data_size));
    }
    MMDB_lookup_result_s c = MMDB_lookup_string(&country, "198.51.100.7", &gai, &err);
    if (c.found_entry) {
      MMDB_get_value(&c.entry, &d, "country", "iso_code", nullptr);
      benchmark::DoNotOptimize(std::string(d.utf8_string, d.data_size));
      MMDB_get_value(&c.entry, &d, "registered_country", "iso_code", nullptr);
      benchmark::DoNotOptimize(d.data_size);
    }
  }
  MMDB_close(&asn);
  MMDB_close(&country);
}

BENCHMARK(SmallBaseline);
BENCHMARK(SmallWithStoredRules);
BENCHMARK(Lookup);
BENCHMARK(BareLookup);
BENCHMARK_CAPTURE(Inspect, 16KiB, 16 << 10);
BENCHMARK_CAPTURE(BareSet, 16KiB, 16 << 10);
BENCHMARK_CAPTURE(BareSetAllCandidates, 16KiB, 16 << 10);
BENCHMARK_CAPTURE(Inspect, 1MiB, 1 << 20);
BENCHMARK_CAPTURE(BareSet, 1MiB, 1 << 20);
BENCHMARK_CAPTURE(BareSetAllCandidates, 1MiB, 1 << 20);

}  // namespace
