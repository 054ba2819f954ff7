// The XDP access list's program source, compiled at load. Maps are BTF
// maps in ".maps" (libbpf 1.x refuses the legacy "maps" section), with the
// layouts of the rule and meta records. The rules are walked with
// bpf_loop: unrolled over 1024 indexes the verifier gives up ("sequence
// of 8193 jumps is too complex").
#include "hostfw/xdp.h"

namespace velnor::hostfw {

// Rules are tried in index order and the first match decides: action 0 drops, any other value
// passes. A zero mask, a zero proto or two zero ports match anything, so an all-zero rule drops
// whatever reaches it. Without a match default_action decides. Take rule 0 as TCP port 22 with
// action 1, rule 1 as all zeroes, and rule_count 2: TCP to 22 passes at rule 0, TCP to 80 fails
// its range and is dropped by rule 1. Frames that are not IPv4, or too short for their headers,
// pass before the rules are consulted.
std::string_view XDPACLSource() {
  // Both structs must keep the field order and widths of ACLRule and ACLMeta, since the controller
  // copies those into the maps byte for byte. Only the packet's address is masked, so a rule
  // address with bits outside its mask never matches. Each data_end check has to precede the reads
  // it covers, or the verifier refuses the program. ihl counts 32-bit words: 5 means 20 bytes, and
  // larger values move the TCP or UDP header further back.
  return R"XDP(// xdp_acl.c
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/ip.h>
#include <linux/tcp.h>
#include <linux/udp.h>
#include <linux/in.h>

#define SEC(name) __attribute__((section(name), used))
#define __uint(name, val) int (*name)[val]
#define __type(name, val) typeof(val) *name
#define MAX_RULES 1024

struct acl_rule {
  __u32 src_ip;
  __u32 src_mask;
  __u32 dst_ip;
  __u32 dst_mask;
  __u8 proto;
  __u8 action;
  __u16 port_start;
  __u16 port_end;
  __u16 pad;
};

struct acl_meta {
  __u32 has_rules;
  __u32 default_action;
  __u32 rule_count;
};

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __type(key, __u32);
  __type(value, struct acl_rule);
  __uint(max_entries, MAX_RULES);
} acl_rules SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __type(key, __u32);
  __type(value, struct acl_meta);
  __uint(max_entries, 1);
} acl_meta SEC(".maps");

static void *(*bpf_map_lookup_elem)(void *map, const void *key) = (void *)BPF_FUNC_map_lookup_elem;
static long (*bpf_loop)(__u32 nr_loops, void *callback_fn, void *callback_ctx, __u64 flags) = (void *)BPF_FUNC_loop;

static __u16 ntohs16(__u16 v) { return (__u16)((v >> 8) | (v << 8)); }

struct packet {
  __u32 saddr, daddr;
  __u8 proto;
  __u16 dport;
  int verdict; /* -1 until a rule decides */
};

/* One rule: 1 stops the loop once it decides. The verifier checks this
   once, not per index. */
static long check_rule(__u32 index, void *arg) {
  struct packet *p = arg;
  __u32 key = index;
  struct acl_rule *r = bpf_map_lookup_elem(&acl_rules, &key);
  if (!r) return 0;
  if (r->src_mask != 0 && (p->saddr & r->src_mask) != r->src_ip) return 0;
  if (r->dst_mask != 0 && (p->daddr & r->dst_mask) != r->dst_ip) return 0;
  if (r->proto != 0 && r->proto != p->proto) return 0;
  if ((p->proto == IPPROTO_TCP || p->proto == IPPROTO_UDP) && (r->port_start != 0 || r->port_end != 0)) {
    if (p->dport < r->port_start || p->dport > r->port_end) return 0;
  }
  p->verdict = r->action == 0 ? XDP_DROP : XDP_PASS;
  return 1;
}

SEC("xdp")
int xdp_acl(struct xdp_md *ctx) {
  void *data = (void *)(long)ctx->data;
  void *data_end = (void *)(long)ctx->data_end;
  struct ethhdr *eth = data;
  if ((void *)(eth + 1) > data_end) return XDP_PASS;
  if (eth->h_proto != ntohs16(ETH_P_IP)) return XDP_PASS;
  struct iphdr *ip = (void *)(eth + 1);
  if ((void *)(ip + 1) > data_end) return XDP_PASS;
  __u32 ihl = ip->ihl * 4;
  if (ihl < sizeof(struct iphdr)) return XDP_PASS;
  if ((void *)ip + ihl > data_end) return XDP_PASS;
  struct packet p = {ip->saddr, ip->daddr, ip->protocol, 0, -1};
  if (ip->protocol == IPPROTO_TCP) {
    struct tcphdr *tcp = (void *)ip + ihl;
    if ((void *)(tcp + 1) > data_end) return XDP_PASS;
    p.dport = ntohs16(tcp->dest);
  } else if (ip->protocol == IPPROTO_UDP) {
    struct udphdr *udp = (void *)ip + ihl;
    if ((void *)(udp + 1) > data_end) return XDP_PASS;
    p.dport = ntohs16(udp->dest);
  }
  __u32 zero = 0;
  struct acl_meta *meta = bpf_map_lookup_elem(&acl_meta, &zero);
  if (!meta) return XDP_PASS;
  __u32 count = meta->rule_count;
  if (count > MAX_RULES) count = MAX_RULES;
  bpf_loop(count, check_rule, &p, 0);
  if (p.verdict >= 0) return p.verdict;
  return meta->default_action == 0 ? XDP_DROP : XDP_PASS;
}

char _license[] SEC("license") = "GPL";
)XDP";
}

}  // namespace velnor::hostfw
