#include "tests/p2p_call/call_peers.h"

#include "tests/p2p_relay/relay_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/support/netns.h"
#include "tests/support/text_io.h"
#include "tests/support/tree_paths.h"

namespace p2p_call {

namespace {

// Both paths come from build-time macros; the checker script serves as watcher, capturer and
// datagram verifier, chosen by its first argument.
const std::string kVerify = std::string(ZUBO_SOURCE_DIR) + "/tools/phone/rtc_verify.py";
const std::string kP2pcall = std::string(ZUBO_BINARY_DIR) + "/bin/p2pcall";

// Parses one hub line and returns the string at header.<name>, or "" when the line is not JSON,
// has no header, or the field is not a string.
std::string header_of(const std::string& text, const char* name) {
  cJSON* root = cJSON_Parse(text.c_str());
  const char* v = cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(root, "header"), name));
  std::string out = v != nullptr ? v : "";
  cJSON_Delete(root);
  return out;
}

std::string string_of(const cJSON* root, const char* name) {
  const char* v = cJSON_GetStringValue(cJSON_GetObjectItem(root, name));
  return v != nullptr ? v : "";
}

}  // namespace

// Consumes lines until one starts with prefix; every line skipped is gone for later line or sums
// calls. It returns "" at end of output or when the deadline passes.
std::string Party::line(const std::string& prefix, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    // The remaining time is clamped to at least 1 ms, so next_line is never handed zero or a
    // negative wait once the deadline is near.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::string l;
    if (proc_->next_line(&l, static_cast<int>(std::max<int64_t>(left.count(), 1))) ==
        zubo_test::ChildProcess::Line::kEnd) {
      return "";
    }
    // rfind at position 0 is a prefix test; for example, "connect " matches "connect 12", and the
    // callers read the number from offset 8.
    if (l.rfind(prefix, 0) == 0) return l;
  }
  return "";
}

// Keeps only lines of four whitespace fields whose first word is sent or recv. "sent 1 2097152
// ab12" is stored as "sent 1" -> "2097152 ab12". A repeated key overwrites its value and does not
// count toward n. Every other line read is dropped.
std::map<std::string, std::string> Party::sums(size_t n, int ms) {
  std::map<std::string, std::string> out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::string l;
    if (proc_->next_line(&l, static_cast<int>(std::max<int64_t>(left.count(), 1))) ==
        zubo_test::ChildProcess::Line::kEnd) {
      break;
    }
    std::istringstream in(l);
    std::string word, channel, bytes, sha;
    if (in >> word >> channel >> bytes >> sha && (word == "sent" || word == "recv")) {
      out[word + " " + channel] = bytes + " " + sha;
    }
  }
  return out;
}

const cJSON* Verdict::stream(const std::string& channel, long long bytes, const std::string& sum) const {
  // With no space in sum, find gives npos and npos + 1 wraps to 0, so sha is the whole sum; the
  // prefix test below then fails, so the result is null.
  const std::string sha = sum.substr(sum.find(' ') + 1);
  const cJSON* flows = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "summary"), "flows");
  const cJSON* flow = nullptr;
  cJSON_ArrayForEach(flow, flows) {
    const cJSON* ch = cJSON_GetObjectItem(flow, channel.c_str());
    const cJSON* n = cJSON_GetObjectItem(ch, "bytes");
    // The JSON byte count is a double truncated to long long, and sum must also begin with the
    // same count followed by a space.
    if (cJSON_IsNumber(n) && static_cast<long long>(n->valuedouble) == bytes && string_of(ch, "sha256") == sha &&
        sum.rfind(std::to_string(bytes) + " ", 0) == 0) {
      return ch;
    }
  }
  return nullptr;
}

// The zeroed address has port 0, so the kernel picks the port and getsockname reads it back. If
// bind or listen fails, port_ stays 0, which start_servers treats as failure.
LanHub::LanHub(const std::string& drop_type, const std::string& until_type, int until_count)
    : drop_type_(drop_type), until_type_(until_type), until_left_(until_count) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(listen_fd_, 4) != 0) return;
  socklen_t len = sizeof(sa);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // threads_[0] is always the accepting thread; it stops when accept4 fails, which the destructor
  // forces by shutting the listening socket.
  threads_.emplace_back([this] {
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      clients_.push_back(fd);
      // Each accepted client is added under the mutex before its thread starts, so serve
      // broadcasts to every client accepted so far.
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// Shutting the listening socket first stops new clients. Shutting each client socket ends the
// stream its serving thread reads.
LanHub::~LanHub() {
  shutdown(listen_fd_, SHUT_RDWR);
  {
    std::lock_guard lock(mutex_);
    for (int fd : clients_) shutdown(fd, SHUT_RDWR);
  }
  // The accepting thread is first; it adds no more once its socket is shut.
  threads_[0].join();
  for (size_t i = 1; i < threads_.size(); ++i) threads_[i].join();
  // Descriptors are closed only after every thread has joined, so no serving thread sends on a
  // closed or reused descriptor.
  for (int fd : clients_) close(fd);
  close(listen_fd_);
}

// Every line is recorded before the drop rule applies, so lines() also sees dropped lines. With
// drop "answer", until "offer" and count 3, the first two offers bring until_left to 1 and are
// forwarded, while answers are dropped. The third offer brings it to 0 and is itself forwarded,
// and from then on nothing is dropped. A count of 0 never drops.
void LanHub::serve(int fd) {
  zubo_test::read_lines(fd, [&](const std::string& text) {
    std::lock_guard lock(mutex_);
    lines_.push_back(text);
    const std::string type = header_of(text, "type");
    if (until_left_ > 0 && type == until_type_) --until_left_;
    if (until_left_ > 0 && type == drop_type_) return;
    const std::string line = text + "\n";
    // Sending while holding the mutex keeps forwarded order the same as recorded order across
    // clients.
    for (int other : clients_) {
      if (other != fd) send(other, line.data(), line.size(), MSG_NOSIGNAL);
    }
  });
}

// Every stored line is re-parsed on each call; lines that do not parse match only when from and
// type are both "".
std::vector<std::string> LanHub::lines(const std::string& from, const std::string& type) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (header_of(l, "from") == from && header_of(l, "type") == type) out.push_back(l);
  }
  return out;
}

void Call::SetUp() {
  ASSERT_TRUE(zubo_test::enter_new_netns());
  ASSERT_EQ(std::system("ip addr add 10.9.0.1/24 dev lo"), 0);
  dir_ = mqtt_test::temp_dir();
}

void Call::TearDown() {
  // A failed call shows the tail of each side's log (and the link's), so a
  // failure seen only on a loaded machine can be read from its output.
  if (HasFailure()) {
    for (const char* name : {"dev1.err", "phone1.err", "linkemu.err"}) {
      std::ifstream f(dir_ + "/" + name);
      if (!f) continue;
      std::stringstream text;
      text << f.rdbuf();
      const std::string all = text.str();
      // Only the last 6000 bytes are printed; a 10000-byte log shows bytes 4000 to 9999.
      constexpr size_t kTail = 6000;
      std::cerr << "---- " << name << " (last " << kTail << " bytes)\n"
                << (all.size() > kTail ? all.substr(all.size() - kTail) : all) << "\n";
    }
  }
  watch_.reset();
  capture_.reset();
  hub_.reset();
  broker_.reset();
  relay_.reset();
  stun_.reset();
}

// Returns false at the first server that fails, leaving those already started for TearDown. The
// hub takes the lan_ drop fields, so tests set them before this call.
bool Call::start_servers(bool lan, Transports t, bool broker) {
  transports_ = t;
  zubo_test::CoturnOptions o;
  o.listen_ips = {server_ip_};
  o.relay_ip = server_ip_;
  stun_ = std::make_unique<zubo_test::Coturn>(o);
  if (!stun_->wait_ready()) return false;
  if (t.tcp || t.udp) {
    // The stand-in knows the token by its session id and user name.
    relay_ = std::make_unique<relay_test::RelayServer>(
        relay_test::write_token_file(relay_test::make_token({}, "relay-sid-1")), std::vector<std::string>{}, true,
        true, std::vector<std::string>{}, server_ip_);
    // Both relay ports are checked even when only one transport is asked for.
    if (relay_->tcp_port() <= 0 || relay_->udp_port() <= 0) return false;
    std::vector<std::string> urls;
    if (t.tcp) urls.push_back("tcp4:" + server_ip_ + ":" + std::to_string(relay_->tcp_port()));
    if (t.udp) urls.push_back("udp4:" + server_ip_ + ":" + std::to_string(relay_->udp_port()));
    // The token lists only the transports asked for, under the same session id as the token file
    // given to the server.
    relay_token_ = relay_test::make_token(urls, "relay-sid-1");
  }
  if (broker) {
    broker_ = std::make_unique<mqtt_test::Mosquitto>(std::vector<mqtt_test::TlsListenerFiles>{}, server_ip_);
    watch_ = std::make_unique<zubo_test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", kVerify, "watch", "--port", std::to_string(broker_->port),
                                 "--user", "dev", "--password", "Secret-1", "--key", kLocalKey, "--device", "dev1"},
        dir_ + "/watch.err");
    // The watcher must print READY within 20 s, before any party connects to the broker.
    if (watch_->read_line(20000) != "READY") return false;
  }
  if (lan) {
    hub_ = std::make_unique<LanHub>(lan_drop_type_, lan_until_type_, lan_until_count_);
    if (hub_->port() == 0) return false;
  }
  return true;
}

// Leaves out the STUN port and, when a relay runs, its UDP port, so only peer-to-peer datagrams
// reach datagrams.txt. It needs stun_, so start_servers must have succeeded.
bool Call::start_capture() {
  std::vector<std::string> argv = {"/usr/bin/python3", kVerify, "capture", "--iface", capture_iface_, "--address",
                                   capture_addr_, "--skip-port", std::to_string(stun_->port()), "--out",
                                   dir_ + "/datagrams.txt"};
  if (relay_) argv.insert(argv.end(), {"--skip-port", std::to_string(relay_->udp_port())});
  capture_ = std::make_unique<zubo_test::ChildProcess>(argv, dir_ + "/capture.err");
  return capture_->read_line(20000) == "READY";
}

// The raw string ending in `"})` closes the aesKey value and the session object. The relay token
// is spliced in as raw JSON text, and the final brace closes the root.
std::string Call::token() const {
  std::string t = std::string(R"({"session":{"uid":"u1","devId":"dev1","sessionId":"call-1","iceUfrag":"Ph0n",)") +
                  R"("icePassword":"phonePassword0123456789x","aesKey":")" + kSessionKey + R"("})";
  if (transports_.ice) t += R"(,"ices":[{"urls":"stun:)" + server_ip_ + ":" + std::to_string(stun_->port()) + R"("}])";
  if (transports_.tcp) t += R"(,"tcpRelay":)" + relay_token_;
  if (transports_.udp) t += R"(,"udpRelay":)" + relay_token_;
  return t + "}";
}

std::vector<std::string> Call::party_argv(const std::string& id, const std::string& ns) const {
  std::vector<std::string> argv;
  // A party in its own namespace goes through ip netns exec and reaches the broker and hub at
  // server_ip_. Without a namespace it shares this one and uses 127.0.0.1.
  if (!ns.empty()) argv = {"ip", "netns", "exec", ns};
  argv.insert(argv.end(), {kP2pcall, "--id", id});
  if (broker_) {
    argv.insert(argv.end(), {"--broker", (ns.empty() ? "127.0.0.1" : server_ip_) + ":" + std::to_string(broker_->port),
                             "--key", kLocalKey, "--user", "dev", "--pass", "Secret-1"});
  }
  if (hub_) argv.insert(argv.end(), {"--lan", (ns.empty() ? "127.0.0.1" : server_ip_) + ":" + std::to_string(hub_->port())});
  return argv;
}

Party Call::start_device(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = party_argv("dev1", dev_ns_);
  argv.push_back("--listen");
  argv.insert(argv.end(), extra.begin(), extra.end());
  Party p(std::make_unique<zubo_test::ChildProcess>(argv, dir_ + "/dev1.err"));
  // EXPECT rather than ASSERT lets the test go on when ready never comes; its failure still makes
  // TearDown print dev1.err.
  EXPECT_EQ(p.line("ready", 30000), "ready");
  return p;
}

Party Call::start_phone(const std::vector<std::string>& extra) {
  const std::string file = dir_ + "/token.json";
  // The token file is rewritten on every call from the current transports_ and servers.
  std::ofstream(file) << token();
  std::vector<std::string> argv = party_argv("phone1", phone_ns_);
  argv.insert(argv.end(), {"--connect", "dev1", "--token", file, "--timeout", "15000"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  Party p(std::make_unique<zubo_test::ChildProcess>(argv, dir_ + "/phone1.err", true));
  EXPECT_EQ(p.line("ready", 30000), "ready");
  return p;
}

// Needs the broker, because it reads watch_. seen_ grows across calls, so a second call returns
// the earlier messages too and ends at once if both disconnects were already seen. Each read waits
// at most 1 s, so the deadline is checked about once a second. Unparseable lines are skipped.
std::vector<BrokerMessage> Call::broker_messages(int seconds) {
  const auto disconnects = [&](const std::string& dir) { return count(seen_, dir, "disconnect"); };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while ((disconnects("in") == 0 || disconnects("out") == 0) && std::chrono::steady_clock::now() < end) {
    std::string l;
    if (watch_->next_line(&l, 1000) != zubo_test::ChildProcess::Line::kRead) continue;
    cJSON* root = cJSON_Parse(l.c_str());
    if (root == nullptr) continue;
    // errors is stored as compact JSON, with "[]" meaning none; when the field is absent the print
    // gives null and "missing" is stored instead.
    char* errors = cJSON_PrintUnformatted(cJSON_GetObjectItem(root, "errors"));
    const cJSON* reason = cJSON_GetObjectItem(root, "close_reason");
    seen_.push_back({string_of(root, "topic"), string_of(root, "dir"), string_of(root, "type"), string_of(root, "from"),
                     string_of(root, "to"), errors != nullptr ? errors : "missing",
                     cJSON_IsNumber(reason) ? reason->valueint : -1});
    cJSON_free(errors);
    cJSON_Delete(root);
  }
  return seen_;
}

size_t Call::count(const std::vector<BrokerMessage>& seen, const std::string& dir, const std::string& type) {
  size_t n = 0;
  for (const auto& m : seen) n += m.dir == dir && m.type == type ? 1 : 0;
  return n;
}

Verdict Call::verify_datagrams() {
  // The capture writes out what its socket still holds before it ends.
  capture_->terminate(60000);
  Verdict v;
  mqtt_test::run_captured({"/usr/bin/python3", kVerify, "datagrams", "--key", kSessionKey, "--file",
                           dir_ + "/datagrams.txt"},
                          &v.text);
  // The search starts before the final character to skip a trailing newline. For "a\n{}\n" it
  // starts at index 3, finds the newline at 1, and the summary is "{}\n". With no earlier newline
  // the whole text is the summary.
  const size_t last = v.text.rfind('\n', v.text.size() >= 2 ? v.text.size() - 2 : 0);
  v.summary = v.text.substr(last == std::string::npos ? 0 : last + 1);
  v.root.reset(cJSON_Parse(v.summary.c_str()), cJSON_Delete);
  const cJSON* s = cJSON_GetObjectItem(v.root.get(), "summary");
  // Without a summary object, parsed stays false and bad and iv_repeats stay -1.
  if (s == nullptr) return v;
  v.parsed = true;
  v.bad = cJSON_GetObjectItem(s, "bad")->valueint;
  v.iv_repeats = cJSON_GetObjectItem(s, "iv_repeats")->valueint;
  return v;
}

bool LabCall::build(const LinkSpec& link) {
  dir_ = mqtt_test::temp_dir();
  lab_ = std::make_unique<zubo_test::NetnsLab>("zcall");
  dev_ns_ = lab_->add("dev");
  phone_ns_ = lab_->add("phone");
  srv_ns_ = lab_->add("srv");
  zubo_test::NetnsLab& n = *lab_;
  // Each step runs only if all earlier ones succeeded, because && short-circuits; the phone's
  // default route goes through srv.
  bool ok = n.link(phone_ns_, "p0", srv_ns_, "s1") && n.addr(phone_ns_, "p0", "10.78.0.2/24") &&
            n.addr(srv_ns_, "s1", "10.78.0.1/24") && n.run(phone_ns_, "ip route add default via 10.78.0.1");
  if (link.linkemu) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(ZUBO_SOURCE_DIR) + "/tools/linkemu/linkemu.py",
                                     "--ns", dev_ns_, "--ns", srv_ns_};
    argv.insert(argv.end(), link.args.begin(), link.args.end());
    linkemu_ = std::make_unique<zubo_test::ChildProcess>(argv, dir_ + "/linkemu.err");
    ok = ok && linkemu_->read_line(20000).rfind("ready", 0) == 0;
  } else {
    ok = ok && n.link(dev_ns_, "lemu0", srv_ns_, "lemu0") && n.addr(dev_ns_, "lemu0", "10.77.0.1/24") &&
         n.addr(srv_ns_, "lemu0", "10.77.0.2/24");
  }
  ok = ok && n.run(dev_ns_, "ip route add default via 10.77.0.2") && n.run(srv_ns_, "sysctl -qw net.ipv4.ip_forward=1") &&
       n.nft(srv_ns_, zubo_test::nat_box_ruleset(1, 1, "s1", "10.77.0.1", "10.78.0.1"));
  if (link.nft_loss_percent > 0) {
    // Everything the device sends or receives beside loopback.
    const std::string drop = "    iifname \"lo\" accept\n    oifname \"lo\" accept\n    numgen random mod 100 < " +
                             std::to_string(link.nft_loss_percent) + " drop\n";
    ok = ok && n.nft(dev_ns_, "table ip zcall_loss {\n  chain in {\n    type filter hook input priority -10; policy "
                              "accept;\n" + drop + "  }\n  chain out {\n    type filter hook output priority -10; "
                              "policy accept;\n" + drop + "  }\n}\n");
  }
  server_ip_ = "10.78.0.1";
  capture_iface_ = "s1";
  capture_addr_ = "10.78.0.2";
  return ok && zubo_test::NetnsLab::enter(srv_ns_);
}

void LabCall::TearDown() {
  // Servers and processes are stopped by Call::TearDown before linkemu and the namespaces go away.
  Call::TearDown();
  linkemu_.reset();
  lab_.reset();
}

// Sums every number that follows "bytes " in the nft listing; rules showing "bytes 1200" and
// "bytes 300" give 1500. A listing with no counters gives 0.
long long LabCall::dev_counted(const std::string& table) {
  std::string out;
  mqtt_test::run_captured({"/bin/sh", "-c", "ip netns exec " + dev_ns_ + " nft list table ip " + table}, &out);
  long long total = 0;
  for (size_t at = out.find("bytes "); at != std::string::npos; at = out.find("bytes ", at + 6)) {
    total += std::atoll(out.c_str() + at + 6);
  }
  return total;
}

}  // namespace p2p_call
