// Seeds a PostgreSQL database and a side store with a mesh of N enrolled
// nodes (scale_seed.h) for a coordinator started on them by hand:
//   scale_seed --db-url=URL --store=PATH [--nodes=1000] [--teams=20]
//              [--services=50] [--dns_records=100]
// The database must be empty; the side store's file must not exist yet.
#include <cstdlib>

#include "load_tools.h"
#include "scale_seed.h"

int main(int argc, char** argv) {
  using velnor::bench::load::Flag;
  std::string url = Flag(argc, argv, "db-url", ""), path = Flag(argc, argv, "store", "");
  if (url.empty() || path.empty()) {
    std::fprintf(stderr, "usage: scale_seed --db-url=URL --store=PATH [--nodes=N]\n");
    return 2;
  }
  velnor::bench::ScaleSeedOptions o;
  o.nodes = std::atoi(Flag(argc, argv, "nodes", "1000").c_str());
  o.teams = std::atoi(Flag(argc, argv, "teams", "20").c_str());
  o.services = std::atoi(Flag(argc, argv, "services", "50").c_str());
  o.dns_records = std::atoi(Flag(argc, argv, "dns_records", "100").c_str());
  if (!velnor::bench::SeedScaleStore(url, path, o)) return 1;
  std::printf("seeded %d nodes\n", o.nodes);
  return 0;
}
