// The frozen router contracts: pairing codes, setup ids, the canonical
// policy hash (checked with sha256sum over golden bytes), LAN network
// prefixes, device addresses, stable ids and the status rules.
#include "types/site_gateway_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/encoding.h"

namespace velnor::types {
namespace {

// Binary mode keeps the golden bytes untouched, which matters because the caller compares them
// exactly. A file that can't be opened yields "", so a comparison with encoded text fails rather
// than passing unnoticed.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(TYPES_TESTDATA) + "/site_gateway/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first field of sha256sum's line for the golden file.
std::string Sha256sum(const std::string& name) {
  // The single quotes keep a testdata path that contains spaces as one shell argument.
  std::string cmd = "sha256sum '" + std::string(TYPES_TESTDATA) + "/site_gateway/" + name + "'";
  FILE* p = popen(cmd.c_str(), "r");
  // "" can't equal a 64-digit digest, so a shell that fails to start fails the caller's
  // comparison.
  if (p == nullptr) return "";
  char buf[128] = {};
  // SHA-256 is 32 bytes, hence 64 hex digits, and sha256sum prints them first; stopping there
  // leaves out the blanks and the file name. If the file is missing nothing reaches standard
  // output, n is 0 and the result is "".
  size_t n = fread(buf, 1, 64, p);
  pclose(p);
  return std::string(buf, n);
}

// "EXPIRES_AT" in capitals and the unknown member "extra" exercise the lenient decoding. The text
// is 184 bytes, one more than a multiple of three, so it encodes to 246 base64url digits and needs
// two "=" to reach 248. Changing its length by a byte or two can remove the need for padding.
const char* kClaim =
    R"({"contract_version":"site-gateway.pairing.v1","pairing_id":"p-1","pairing_secret":"s3cret-s3cret-s3cret-s3cret",)"
    R"("linked_peer_id":"node-7","EXPIRES_AT":"2030-01-01T00:00:00Z","extra":1})";

TEST(PairingCode, Decoding) {
  std::string raw = Base64URLEncode(kClaim);
  std::string padded = raw;
  while (padded.size() % 4 != 0) padded.push_back('=');
  // Without this check a claim whose length is a multiple of three would turn the "padded" case
  // into a copy of "bare".
  ASSERT_NE(raw, padded) << "the claim's length must need padding";
  std::string wrapped;
  // Pieces of ten digits are joined by " \n" and a tab in turn: the piece at 0 gets the first, the
  // one at 10 the second. White space therefore falls inside the encoded text, not just around it.
  for (size_t i = 0; i < raw.size(); i += 10) wrapped += raw.substr(i, 10) + (i % 20 == 0 ? " \n" : "\t");
  // "prefix alone" shows that blankness is judged before the prefixes are stripped, since what
  // remains is empty yet the refusal is the base64url one. The "standard alphabet" text is 12
  // bytes and needs no padding; its third group "?>?" encodes to "Pz4/", so the slash alone must
  // cause the refusal. The "VSGP_" characters are themselves base64url digits, so that case
  // doesn't pin which step refuses it.
  struct Case {
    const char* name;
    std::string code;
    std::string error;  // "" when it decodes, "*" for any refusal
  } cases[] = {
      {"bare", raw, ""},
      {"padded", padded, ""},
      {"both prefixes", "vsgp_sitegw_" + raw, ""},
      {"second prefix only", "sitegw_" + raw, ""},
      {"first prefix only", "vsgp_" + padded, ""},
      {"wrapped and grouped", "vsgp_ " + wrapped, ""},
      {"upper-case prefix stays", "VSGP_" + raw, "*"},
      {"blank", " \n\t", "pairing_code is required"},
      {"prefix alone", "vsgp_", "pairing_code is not valid base64url"},
      {"standard alphabet", Base64Encode("{\"a\":\"?>?>\"}"), "pairing_code is not valid base64url"},
      {"bad padding", raw + "===", "pairing_code is not valid base64url"},
      {"not JSON", Base64URLEncode("{nope"), "pairing_code payload is not valid JSON"},
      {"wrong type", Base64URLEncode(R"({"expires_at":5})"), "pairing_code payload is not valid JSON"},
  };
  for (const auto& c : cases) {
    auto claim = DecodeRouterGatewayPairingCode(c.code);
    if (c.error.empty()) {
      // ASSERT leaves the whole test, so the dereferences below are reached only with a value. The
      // streamed message is evaluated only on failure, which is when error() may be called.
      ASSERT_TRUE(claim) << c.name << ": " << claim.error().message();
      EXPECT_EQ(claim->pairing_id, "p-1") << c.name;
      EXPECT_EQ(claim->expires_at, Time::Date(2030, 1, 1, 0, 0, 0)) << c.name << ": names match without case";
    } else {
      ASSERT_FALSE(claim) << c.name;
      if (c.error != "*") {
        EXPECT_EQ(claim.error().message(), c.error) << c.name;
      }
    }
  }
}

TEST(PairingCode, SetupIDsAndGatewayIDs) {
  // The Kelvin sign giving "k" shows that lower-casing comes before the replacement of foreign
  // characters; the other way round it would end as "". The last case is 67 bytes: the cut at 64
  // leaves a "-" at the end, and trimming again gives 63 letters. The accented letters turn into
  // dashes at both ends and are trimmed off, leaving "t".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Router One!", "router-one"},
      {"  --Edge__Box..  ", "edge__box"},
      {"a  b///c", "a-b-c"},
      {"\xc3\xa9t\xc3\xa9", "t"},
      {"\xe2\x84\xaa", "k"},  // the Kelvin sign lower-cases to k
      {"!!!", ""},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + "-bcd", std::string(63, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeRouterGatewaySetupID(c.in), c.want) << c.in;
  RouterGatewayPairingClaim claim;
  // The blanks must go before "router-" is put in front; otherwise the leading one would become a
  // second dash, as in "router--node-7".
  claim.linked_peer_id = " node-7 ";
  EXPECT_EQ(RouterGatewayIDForClaim(claim), "router-node-7");
  claim.router_gateway_id = "Router One!";
  EXPECT_EQ(RouterGatewayIDForClaim(claim), "router-one");
  // "***" is not blank but normalises to "", and it is the normalised value that decides whether
  // the linked peer id is used instead.
  claim.router_gateway_id = "***";
  EXPECT_EQ(RouterGatewayIDForClaim(claim), "router-node-7");
}

TEST(PairingCode, IDsSecretsAndPublicForm) {
  EXPECT_TRUE(ValidPairingID(std::string(96, 'x')));
  EXPECT_FALSE(ValidPairingID(std::string(97, 'x')));
  EXPECT_FALSE(ValidPairingID("a/b"));
  // A pairing id must have something left after trimming, whereas the mesh interface below may be
  // blank.
  EXPECT_FALSE(ValidPairingID("  "));
  EXPECT_TRUE(ValidPairingID(" Ab-9._z "));
  EXPECT_TRUE(ValidMeshInterface(""));
  EXPECT_TRUE(ValidMeshInterface(std::string(32, 'w')));
  EXPECT_FALSE(ValidMeshInterface(std::string(33, 'w')));
  EXPECT_FALSE(ValidMeshInterface("wg 0"));

  std::string hash = HashRouterGatewayPairingSecret("  secret  ");
  EXPECT_EQ(hash, "sha256:2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b");
  EXPECT_TRUE(RouterGatewayPairingSecretMatches(" " + hash, "secret"));
  EXPECT_FALSE(RouterGatewayPairingSecretMatches(hash, "secreT"));
  // Two blanks are equal as text, so this pins that a blank side is refused before any comparison.
  EXPECT_FALSE(RouterGatewayPairingSecretMatches("", ""));
  EXPECT_FALSE(RouterGatewayPairingSecretMatches(hash, "  "));

  // contract_version stays blank here so that the last check on the encoded text can see it filled
  // in.
  RouterGatewayPairing p;
  p.pairing_secret_hash = hash;
  p.created_by = "alice";
  auto text = json::Encode(RouterGatewayPairingResponseOf(p));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("pairing_secret_hash"), std::string::npos);
  EXPECT_EQ(text->find("created_by"), std::string::npos);
  EXPECT_NE(text->find(R"("contract_version":"site-gateway.pairing.v1")"), std::string::npos);

  EXPECT_EQ(RouterGatewayIDFromTokenName(" site-gateway: gw-1 "), "gw-1");
  EXPECT_EQ(RouterGatewayIDFromTokenName("router-gateway:gw-2"), "gw-2");
  // The prefix is matched with its case, unlike the claim's member names.
  EXPECT_EQ(RouterGatewayIDFromTokenName("Site-Gateway:gw-1"), "");
  EXPECT_EQ(RouterGatewayIDFromTokenName("site-gateway:  "), "");
}

TEST(PolicyHash, GoldenBytesAndSha256sum) {
  // The digest of the two bytes "[]". The golden file must hold just those bytes, as a closing
  // newline would change what sha256sum reports.
  EXPECT_EQ(HashRouterGatewayPolicy({}), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(HashRouterGatewayPolicy({}), Sha256sum("policy_empty.json"));

  RouterGatewayPolicyResource a;
  a.id = RouterPolicyResourceID(" lanres-1 ", "acl-2", true);
  // Holds the characters that the shared escapes rewrite although they are valid UTF-8; the entry
  // below adds an invalid byte and two controls.
  a.name = "<nas> & \u2028x";
  a.network_id = "net-1";
  a.target_address = "192.168.1.10";
  a.protocol = "tcp";
  a.ports = std::vector<std::string>{"443", "80"};
  a.allowed_group_ids = std::vector<std::string>{"team-1"};
  a.mesh_source_cidrs = std::vector<std::string>{"100.64.0.9/32", "fd76:656c:6e6f::9/128"};
  a.enabled = true;
  RouterGatewayPolicyResource b;
  b.id = RouterPolicyResourceID("lanres-2", "acl-2", false);
  // A hex escape in a C++ literal runs on as long as hex digits follow. It ends after \xff here
  // because "n" is not one; a following letter from a to f would be swallowed.
  b.name = "bad\xffname\t\x01";
  b.network_id = "net-1";
  b.target_address = "192.168.1.11";
  b.protocol = "icmp";
  // ports is left unset, which the canonical form writes as null.
  b.mesh_source_cidrs = std::vector<std::string>{"100.64.0.9/32"};
  b.enabled = true;
  std::vector<RouterGatewayPolicyResource> entries = {a, b};
  auto text = json::Encode(entries);
  ASSERT_TRUE(text);
  // Comparing the text before the digests shows where the bytes differ, which a digest mismatch
  // can't.
  EXPECT_EQ(*text, Golden("policy_escapes.json"));
  EXPECT_EQ(HashRouterGatewayPolicy(entries), Sha256sum("policy_escapes.json"));
  // The literal pins the golden file as well: changing the encoder and the file together would
  // still satisfy the two checks above but not this one.
  EXPECT_EQ(HashRouterGatewayPolicy(entries), "f7982e554069c0f8e43c65a21e1e7c91d680b4e89ef0171d36a1fcc75f6ebff4");
  EXPECT_EQ(RouterPolicyResourceID("lanres-3", " ", true), "lanres-3");
}

// A shared answer writes its time after the kept encoding: byte for byte
// the copy's, whatever the members' text holds.
TEST(PolicyAnswer, KeptEncodingIsTheCopys) {
  auto p = std::make_shared<RouterGatewayPolicyResponse>();
  p->contract_version = "site-gateway.v1";
  p->router_gateway_id = "gw-\"1\"";
  p->desired_policy_version = 3;
  RouterGatewayPolicyResource a;
  a.id = "lanres-1";
  // This name imitates the end of an encoded answer. Its quotes are escaped when encoded, and code
  // that looked for the time's key by a loose text search could stop here instead of at the real
  // member.
  a.name = ",\"generated_at\":\"x\"}";
  a.ports = std::vector<std::string>{"443"};
  p->resources = json::List<RouterGatewayPolicyResource>(std::vector<RouterGatewayPolicyResource>{a});
  // Differs from both times in the loop, so an answer that used the shared record's own time
  // instead of its own would not match.
  p->generated_at = Time::FromUnixNano(1);
  // Taken after the members are set, since the head is encoded text and does not follow later
  // changes to *p.
  auto head = std::make_shared<const std::string>(RouterGatewayPolicyEncodedHead(*p));
  ASSERT_FALSE(head->empty());
  for (Time at : {Time(), Time::FromUnixNano(1'765'000'000'123'456'789)}) {
    // The null head makes the second answer encode without kept text; both must give the bytes of
    // the plain copy.
    RouterGatewayPolicyAnswer kept{p, head, at}, unkept{p, nullptr, at};
    auto want = json::Encode(kept.Copy());
    ASSERT_TRUE(want);
    EXPECT_EQ(*kept.EncodeJSON(), *want);
    EXPECT_EQ(*unkept.EncodeJSON(), *want);
  }
}

TEST(Statuses, ApplyAndGateway) {
  EXPECT_EQ(*NormalizePolicyApplyStatus("ACTIVE "), "active");
  // A blank apply status is an error with its own code, while a blank gateway status below means
  // "pending".
  EXPECT_EQ(NormalizePolicyApplyStatus(" ").error().code, "ROUTER_GATEWAY_STATUS_REQUIRED");
  EXPECT_EQ(NormalizePolicyApplyStatus("ok").error().code, "INVALID_ROUTER_GATEWAY_STATUS");
  // The enabled flag wins over whatever status was reported.
  EXPECT_EQ(*NormalizeRouterGatewayStatus("active", false), "disabled");
  EXPECT_EQ(*NormalizeRouterGatewayStatus(" Active ", true), "active");
  EXPECT_EQ(*NormalizeRouterGatewayStatus("", true), "pending");
  EXPECT_EQ(NormalizeRouterGatewayStatus("offline", true).error().code, "INVALID_ROUTER_GATEWAY_STATUS");
}

TEST(Inventory, NetworkPrefixes) {
  struct Case {
    const char* in;
    const char* want;  // the stored prefix, or the refusal's code
  } cases[] = {
      {"10.1.0.0/16", "10.1.0.0/16"},
      {" 192.168.1.77/24 ", "192.168.1.0/24"},
      {"172.16.5.0/24", "172.16.5.0/24"},
      {"fd00:1::/64", "fd00:1::/64"},
      {"FD00:1::1/64", "fd00:1::/64"},
      {"::ffff:10.1.0.0/112", "::ffff:10.1.0.0/112"},
      {"10.0.0.0/8", "ROUTER_GATEWAY_NETWORK_TOO_BROAD"},
      {"172.16.0.0/12", "ROUTER_GATEWAY_NETWORK_TOO_BROAD"},
      {"10.2.0.0/15", "ROUTER_GATEWAY_NETWORK_TOO_BROAD"},
      {"fd00::/48", "ROUTER_GATEWAY_NETWORK_TOO_BROAD"},
      {"fd00::/63", "ROUTER_GATEWAY_NETWORK_TOO_BROAD"},
      {"8.8.8.0/24", "ROUTER_GATEWAY_NETWORK_NOT_PRIVATE"},
      {"100.64.1.0/24", "ROUTER_GATEWAY_NETWORK_NOT_PRIVATE"},
      {"2001:db8::/64", "ROUTER_GATEWAY_NETWORK_NOT_PRIVATE"},
      {"fd76:656c:6e6f:1::/64", "ROUTER_GATEWAY_NETWORK_IS_MESH"},
      {"fd76::/16", "ROUTER_GATEWAY_NETWORK_IS_MESH"},
      {"192.168.1.0", "INVALID_ROUTER_GATEWAY_NETWORK"},
      {"192.168.1.0/33", "INVALID_ROUTER_GATEWAY_NETWORK"},
      {"192.168.1.0/024", "INVALID_ROUTER_GATEWAY_NETWORK"},
      {"lan", "INVALID_ROUTER_GATEWAY_NETWORK"},
      {"fe80::1%eth0/64", "INVALID_ROUTER_GATEWAY_NETWORK"},
  };
  for (const auto& c : cases) {
    auto got = ValidateRouterGatewayNetworkCIDR(c.in);
    // want serves for both outcomes, because a refusal code can't be mistaken for a prefix.
    EXPECT_EQ(got ? *got : got.error().code, c.want) << c.in;
  }
}

TEST(Inventory, DeviceAddressesAndStableIDs) {
  // The second entry repeats the first only once trimmed, and FD00::0001 comes back in canonical
  // form. fd76:656c:6e6f::5 lies within fc00::/7, so it is dropped for being mesh, not for being
  // public.
  EXPECT_EQ(NormalizePrivateNonMeshAddresses({"192.168.1.10", " 192.168.1.10", "100.64.0.7", "8.8.8.8",
                                              "fd76:656c:6e6f::5", "FD00::0001", "nonsense", "10.0.0.1"}),
            (std::vector<std::string>{"192.168.1.10", "fd00::1", "10.0.0.1"}));
  EXPECT_EQ(StableGatewayInventoryID("net", {"gw-home", "192.168.1.0/24"}), "net-ec768169b3c4");
  EXPECT_EQ(StableGatewayInventoryID("net", {" gw-home ", "192.168.1.0/24 "}), "net-ec768169b3c4");
  // Joined without a separator, these values would spell the same text as the pair above; the NUL
  // after each value keeps them apart.
  EXPECT_NE(StableGatewayInventoryID("net", {"gw-hom", "e192.168.1.0/24"}), "net-ec768169b3c4")
      << "values are separated";

  RouterGatewayNetwork a, b, c;
  // Masking turns .77 into .0, so this network and the next derive the same id from the same
  // prefix, and the first of the two is kept.
  a.cidr = "192.168.1.77/24";
  b.cidr = "192.168.1.0/24";  // same prefix, no id: dropped
  c.cidr = "10.9.0.0/16";
  c.name = "Guest";
  c.id = "net-guest";
  c.status = "degraded";
  Time now = Time::Date(2026, 3, 1, 12, 0, 0);
  auto nets = NormalizeGatewayNetworks(" gw-home ", {a, b, c}, now);
  ASSERT_TRUE(nets);
  ASSERT_EQ(nets->size(), 2u);
  // A network without a name takes its masked prefix, and "1" sorts before "g", which puts it
  // ahead of "Guest".
  EXPECT_EQ((*nets)[0].name, "192.168.1.0/24");
  EXPECT_EQ((*nets)[0].id, "net-ec768169b3c4");
  EXPECT_EQ((*nets)[0].status, "ready");
  EXPECT_EQ((*nets)[0].router_gateway_id, "gw-home");
  EXPECT_EQ((*nets)[0].updated_at, now);
  EXPECT_EQ((*nets)[1].name, "Guest");
  EXPECT_EQ((*nets)[1].status, "degraded");
  RouterGatewayNetwork bad;
  bad.cidr = "8.8.8.0/24";
  EXPECT_EQ(NormalizeGatewayNetworks("gw-home", {a, bad}, now).error().code, "ROUTER_GATEWAY_NETWORK_NOT_PRIVATE");

  RouterGatewayDevice d1, d2, d3, d4;
  // The id derived for the first network above, with blanks that must be trimmed before the
  // lookup.
  d1.network_id = " net-ec768169b3c4 ";
  d1.hostname = "zeta";
  d1.ip_addresses = std::vector<std::string>{"192.168.1.10", "192.168.1.10", "100.64.0.7"};
  d2.network_id = "net-missing";
  d2.ip_addresses = std::vector<std::string>{"192.168.1.11"};
  d3.network_id = "net-guest";
  // Neither address is private, so the device is dropped although its network is known.
  d3.ip_addresses = std::vector<std::string>{"8.8.8.8", "100.64.0.1"};
  d4.network_id = "net-guest";
  d4.hostname = "Alpha";
  d4.status = "blocked";
  d4.ip_addresses = std::vector<std::string>{"10.9.0.4"};
  // Takes the normalised networks, since the first one had no id before that step and no device
  // could have named it.
  auto devs = NormalizeGatewayDevices("gw-home", {d1, d2, d3, d4}, *nets);
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0].hostname, "Alpha");
  EXPECT_EQ(devs[0].status, "blocked");
  EXPECT_EQ(devs[1].ip_addresses, (std::vector<std::string>{"192.168.1.10"}));
  EXPECT_EQ(devs[1].status, "observed");
  EXPECT_EQ(devs[1].network_id, "net-ec768169b3c4");
  // The id is derived from the trimmed network id, not from the text the device reported.
  EXPECT_EQ(devs[1].id, StableGatewayInventoryID("dev", {"gw-home", "net-ec768169b3c4", "192.168.1.10"}));
}

}  // namespace
}  // namespace velnor::types
