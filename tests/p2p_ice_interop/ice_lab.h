#pragma once
// Our ICE agent (tools/icecli) against aioice (tools/icepeer/aioice_peer.py) in
// network namespaces the lab makes:
//
//   flat:   dev 192.0.2.2 ----------------------------- 192.0.2.3 peer (coturn)
//   NATed:  dev 192.0.2.2 - [NAT A] 100.64.1.2 - core - 100.64.2.2 [NAT B] - 198.51.100.2 peer
//                                              coturn 203.0.113.1 and .2
// (the core drops what goes elsewhere, as the internet would the NATs' inside addresses)
//
// IceLink runs one agent in each end namespace and carries their credential and
// candidate lines across; every other line is kept as an event with its time.
#include <csignal>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/coturn.h"
#include "tests/support/netns.h"
#include "tests/support/text_io.h"
#include "tests/support/tree_paths.h"

namespace ice_lab {

using Clock = std::chrono::steady_clock;

constexpr const char* kDevIp = "192.0.2.2";
constexpr const char* kFlatPeerIp = "192.0.2.3";
constexpr const char* kNatAOut = "100.64.1.2";
constexpr const char* kNatBOut = "100.64.2.2";
constexpr const char* kNatPeerIp = "198.51.100.2";
constexpr const char* kServer1 = "203.0.113.1";
constexpr const char* kServer2 = "203.0.113.2";
constexpr int kServerPort = 3478;

inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The namespaces and coturn. nat_a / nat_b: NAT types 1-9 of the boxes (NATed).
class Lab {
 public:
  // Dev and peer on one link, coturn in the peer's namespace.
  static std::unique_ptr<Lab> flat(const std::string& tag) {
    auto lab = std::unique_ptr<Lab>(new Lab(tag));
    zubo_test::NetnsLab& n = lab->ns_;
    lab->dev_ = n.add("d");
    lab->peer_ = n.add("p");
    lab->ok_ = n.link(lab->dev_, "d0", lab->peer_, "p0") && n.addr(lab->dev_, "d0", std::string(kDevIp) + "/24") &&
               n.addr(lab->peer_, "p0", std::string(kFlatPeerIp) + "/24");
    lab->server_ns_ = lab->peer_;
    lab->server_ip_ = kFlatPeerIp;
    lab->start_coturn({kFlatPeerIp});
    return lab;
  }

  static std::unique_ptr<Lab> nated(const std::string& tag, int nat_a, int nat_b) {
    auto lab = std::unique_ptr<Lab>(new Lab(tag));
    zubo_test::NetnsLab& n = lab->ns_;
    lab->dev_ = n.add("d");
    lab->box_a_ = n.add("a");
    lab->core_ = n.add("c");
    lab->box_b_ = n.add("b");
    lab->peer_ = n.add("p");
    const auto side = [&](const std::string& end, const std::string& box, const std::string& end_ip,
                          const std::string& inside_net, const std::string& out_ip, const std::string& core_ip,
                          const std::string& c_if, const std::string& b_if, int type) {
      const std::string in_gw = inside_net + ".1";
      return n.link(end, "e0", box, "i0") && n.link(box, b_if, lab->core_, c_if) && n.addr(end, "e0", end_ip + "/24") &&
             n.run(end, "ip route add default via " + in_gw) && n.addr(box, "i0", in_gw + "/24") &&
             n.addr(box, b_if, out_ip + "/24") && n.addr(lab->core_, c_if, core_ip + "/24") &&
             n.run(box, "ip route add default via " + core_ip) && n.run(box, "sysctl -qw net.ipv4.ip_forward=1") &&
             n.nft(box, zubo_test::nat_box_ruleset((type - 1) / 3 + 1, (type - 1) % 3 + 1, b_if, end_ip, out_ip));
    };
    lab->ok_ = side(lab->dev_, lab->box_a_, kDevIp, "192.0.2", kNatAOut, "100.64.1.1", "c1", "a1", nat_a) &&
               side(lab->peer_, lab->box_b_, kNatPeerIp, "198.51.100", kNatBOut, "100.64.2.1", "c2", "b1", nat_b) &&
               n.addr(lab->core_, "lo", std::string(kServer1) + "/32") &&
               n.addr(lab->core_, "lo", std::string(kServer2) + "/32") &&
               n.run(lab->core_, "sysctl -qw net.ipv4.ip_forward=1") && lab->add_sink();
    lab->server_ns_ = lab->core_;
    lab->server_ip_ = kServer1;
    lab->start_coturn({kServer1, kServer2});
    return lab;
  }

  bool ok() const { return ok_; }
  const std::string& dev() const { return dev_; }
  const std::string& peer() const { return peer_; }
  const std::string& core() const { return core_; }
  const std::string& box_a() const { return box_a_; }
  const std::string& server_ip() const { return server_ip_; }
  zubo_test::NetnsLab& netns() { return ns_; }
  zubo_test::Coturn* coturn() { return coturn_.get(); }
  void stop_coturn() { coturn_.reset(); }

  // coturn answers from the dev namespace (the calling process moves there).
  bool ready() { return ok_ && zubo_test::NetnsLab::enter(dev_) && coturn_ != nullptr && coturn_->wait_ready(); }

  // "[entry, ...]" for icecli: "stun" and "nat" entries on the given servers, "turn"
  // entries with the lab's credentials; a suffix (such as "?transport=tcp") on each URL.
  static std::string servers(const std::vector<std::pair<std::string, std::string>>& urls,
                             const std::string& suffix = "") {
    std::string out = "[";
    for (const auto& [scheme, host] : urls) {
      if (out.size() > 1) out += ", ";
      out += "{\"urls\": \"" + scheme + ":" + host + ":" + std::to_string(kServerPort) + suffix + "\"";
      if (scheme == "turn") out += ", \"username\": \"alice\", \"credential\": \"secret\"";
      out += "}";
    }
    return out + "]";
  }

 private:
  explicit Lab(const std::string& tag) : ns_(tag) {}

  // The rest of the world behind the core: a namespace that takes every packet
  // and forwards none (sent to, never answered, never refused).
  bool add_sink() {
    const std::string sink = ns_.add("w");
    return ns_.link(core_, "w0", sink, "w1") && ns_.addr(core_, "w0", "100.64.9.1/24") &&
           ns_.addr(sink, "w1", "100.64.9.2/24") && ns_.run(core_, "ip route add default via 100.64.9.2");
  }

  void start_coturn(const std::vector<std::string>& ips) {
    zubo_test::CoturnOptions o;
    o.netns = server_ns_;
    o.listen_ips = ips;
    o.relay_ip = ips.front();
    o.port = kServerPort;
    o.extra = {"--verbose"};
    coturn_ = std::make_unique<zubo_test::Coturn>(o);
  }

  zubo_test::NetnsLab ns_;
  std::unique_ptr<zubo_test::Coturn> coturn_;
  std::string dev_, box_a_, core_, box_b_, peer_, server_ns_, server_ip_;
  bool ok_ = false;
};

// One line an agent printed, with the time it was read.
struct Event {
  std::string line;
  Clock::time_point at;
};

struct Agent {
  std::unique_ptr<zubo_test::ChildProcess> proc;
  std::string log_path;
  std::vector<Event> events;
  std::vector<std::string> candidates;  // its candidate lines
  bool gathered = false;                // its empty line came
};

enum Side { kOurs = 0, kPeer = 1 };

class IceLink {
 public:
  IceLink() {
    std::signal(SIGPIPE, SIG_IGN);  // a child that is gone makes a write fail, not the test
    char tmpl[] = "/tmp/zubo_ice_XXXXXX";
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
  }
  ~IceLink() {
    for (Agent& a : agents_) a.proc.reset();
    if (dir_ != "/tmp") std::system(("rm -rf " + dir_).c_str());
  }
  IceLink(const IceLink&) = delete;
  IceLink& operator=(const IceLink&) = delete;

  // icecli in namespace ns with the given arguments.
  void start_ours(const std::string& ns, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, std::string(ZUBO_BINARY_DIR) + "/bin/icecli"};
    argv.insert(argv.end(), args.begin(), args.end());
    start(kOurs, argv, "icecli.log");
  }
  // aioice in namespace ns; on our side too for a reference run of aioice with aioice.
  void start_peer(const std::string& ns, const std::vector<std::string>& args, Side side = kPeer) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, "/usr/bin/python3",
                                     std::string(ZUBO_SOURCE_DIR) + "/tools/icepeer/aioice_peer.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    start(side, argv, side == kPeer ? "aioice.log" : "aioice_ours.log");
  }

  // While held, the peer's credentials are kept from our agent.
  void hold_credentials_to_ours(bool hold) {
    hold_ = hold;
    if (!hold) {
      for (const std::string& l : held_) agents_[kOurs].proc->write_line(l);
      held_.clear();
    }
  }

  // Reads and carries lines until pred holds or ms pass; pred's last value.
  template <typename Pred>
  bool pump_until(Pred pred, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
      if (Clock::now() >= end) return false;
      bool any = false;
      for (int s = 0; s < 2; ++s) {
        if (agents_[s].proc == nullptr) continue;
        std::string line;
        if (agents_[s].proc->next_line(&line, any ? 0 : 5) == zubo_test::ChildProcess::Line::kRead) {
          take(static_cast<Side>(s), line);
          any = true;
        }
      }
    }
    return true;
  }

  // The first event of side that starts with prefix, waiting up to ms; empty when none.
  const Event* wait_event(Side side, const std::string& prefix, int ms) {
    const Event* found = nullptr;
    pump_until([&] { return (found = find(side, prefix)) != nullptr; }, ms);
    return found;
  }
  const Event* find(Side side, const std::string& prefix) const {
    for (const Event& e : agents_[side].events) {
      if (e.line.rfind(prefix, 0) == 0) return &e;
    }
    return nullptr;
  }
  // The value of key in side's "info" line ("kind=1 local=..."); empty when absent.
  std::string info(Side side, const std::string& key) const {
    const Event* e = find(side, "info ");
    if (e == nullptr) return "";
    std::istringstream words(e->line);
    for (std::string w; words >> w;) {
      if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
    }
    return "";
  }
  const Agent& agent(Side side) const { return agents_[side]; }
  std::string log(Side side) const { return zubo_test::file_text(agents_[side].log_path); }
  void stop(Side side) { agents_[side].proc.reset(); }

 private:
  void start(Side side, const std::vector<std::string>& argv, const std::string& log) {
    agents_[side].log_path = dir_ + "/" + log;
    agents_[side].proc = std::make_unique<zubo_test::ChildProcess>(argv, agents_[side].log_path, true);
  }

  void take(Side from, const std::string& line) {
    Agent& a = agents_[from];
    const bool credential = line.rfind("ufrag ", 0) == 0 || line.rfind("pwd ", 0) == 0;
    const bool candidate = line.rfind("a=candidate:", 0) == 0;
    if (!credential && !candidate && !line.empty()) {
      a.events.push_back({line, Clock::now()});
      return;
    }
    if (candidate) a.candidates.push_back(line);
    if (line.empty()) a.gathered = true;
    Agent& to = agents_[from == kOurs ? kPeer : kOurs];
    if (to.proc == nullptr) return;
    if (credential && from == kPeer && hold_) {
      held_.push_back(line);
    } else {
      to.proc->write_line(line);
    }
  }

  std::string dir_;
  Agent agents_[2];
  bool hold_ = false;
  std::vector<std::string> held_;
};

inline double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace ice_lab
