/*
 * Turns the JSON text of a relay token into one heap entry per usable server URL, and turns an
 * entry plus the session configuration into a socket configuration. relay_token_parse first checks
 * the shared members "domain", "sessionId", "username" and "credential". It then walks the "urls"
 * array in order and keeps URLs whose prefix matches the relay's v4 or v6 kind; v4 URLs carry
 * their own host, while v6 URLs take the token's domain. Entries reach the caller's vector only
 * when the whole walk succeeds, so a failure leaves it unchanged. relay_sock_cfg_fill and
 * relay_copy_text then cut each string to fit the fixed records of relay_sock_cfg_t.
 */
#include "p2p/src/relay/zubo_relay_token.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_relay_token"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"
#include "zubo_base/json_owned.h"

namespace {

// Each limit is one less than its record size in relay_sock_cfg_t, which leaves room for the
// terminating zero.
constexpr size_t kIdMax = 63;     // sessionId, username, credential records hold 63 characters
constexpr size_t kHostMax = 127;  // host record

// The member's text when it is a non-empty string of at most max characters.
bool field(const cJSON* token, const char* name, size_t max, std::string* out) {
  // A missing member gives null, which cJSON_IsString rejects. Absence, a non-string, and an empty
  // or overlong string all return false and leave out untouched.
  const cJSON* it = cJSON_GetObjectItem(token, name);
  if (!cJSON_IsString(it) || it->valuestring == nullptr) return false;
  const size_t n = std::strlen(it->valuestring);
  if (n == 0 || n > max) return false;
  out->assign(it->valuestring, n);
  return true;
}

// Decimal port of 1..65535 from the whole text; 0 otherwise.
int parse_port(const std::string& text) {
  // More than five digits can never be a valid port. Example: "8080" builds 8, 80, 808, 8080;
  // "65536" passes the length check but fails the range check below; "0" gives 0, the same value
  // as an error.
  if (text.empty() || text.size() > 5) return 0;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

int relay_token_parse(const char* token, const relay_url_kinds_t* kinds, int has_ipv6, void* owner,
                      std::vector<relay_tp_t*>* entries) {
  // cJSON_Parse yields null for text that is not JSON, so root is tested before looking up "urls".
  Json root(cJSON_Parse(token));
  const cJSON* urls = root ? cJSON_GetObjectItem(root.get(), "urls") : nullptr;
  if (!cJSON_IsObject(root.get()) || !cJSON_IsArray(urls)) {
    P2P_LOG_ERROR("%s relay token not an object with urls\n", kinds->word);
    return RELAY_ERR_CREATE;
  }
  std::string domain, sid, user, credential;
  if (!field(root.get(), "domain", kHostMax, &domain) || !field(root.get(), "sessionId", kIdMax, &sid) ||
      !field(root.get(), "username", kIdMax, &user) || !field(root.get(), "credential", kIdMax, &credential)) {
    P2P_LOG_ERROR("%sRelay token invalid\n", kinds->word);
    return RELAY_ERR_CREATE;
  }
  // Entries collect here first so a later fatal error can delete them without touching the
  // caller's vector.
  std::vector<relay_tp_t*> found;
  const auto drop_found = [&found] {
    for (relay_tp_t* tp : found) delete tp;
  };
  for (const cJSON* u = urls->child; u != nullptr; u = u->next) {
    if (!cJSON_IsString(u) || u->valuestring == nullptr || u->valuestring[0] == '\0') continue;
    const std::string url = u->valuestring;
    std::string host;
    int port = 0;
    int ipv6 = 0;
    // v4 URL: the host runs up to the first colon. Example: "tcp4:relay:443" gives host "relay"
    // and port 443.
    if (starts_with(url, kinds->v4)) {
      const std::string rest = url.substr(std::strlen(kinds->v4));
      const size_t colon = rest.find(':');
      if (colon == std::string::npos) continue;
      host = rest.substr(0, colon);
      port = parse_port(rest.substr(colon + 1));
    } else if (starts_with(url, kinds->v6)) {
      const std::string rest = url.substr(std::strlen(kinds->v6));
      // v6 URL: the port follows the last colon, because an IPv6 literal itself contains colons.
      // The text before it is not used; the token's domain becomes the host.
      const size_t colon = rest.rfind(':');
      if (colon == std::string::npos) continue;
      // Without a client IPv6 address, v6 URLs are skipped and are not an error.
      if (!has_ipv6) {
        if (kinds->log_skips) P2P_LOG_ERROR("client no ipv6 address, ignore domain connect\n");
        continue;
      }
      host = domain;
      port = parse_port(rest.substr(colon + 1));
      ipv6 = 1;
    } else {
      if (kinds->log_skips && starts_with(url, "tls4:")) P2P_LOG_ERROR("currently tls4 not supported\n");
      if (kinds->log_skips && starts_with(url, "tls6:")) P2P_LOG_ERROR("currently tls6 not supported\n");
      continue;
    }
    // An overlong host aborts the whole parse and frees what was found. Only a v4 host can get
    // here, since field already limited the domain to kHostMax.
    if (host.size() > kHostMax) {
      P2P_LOG_ERROR("%sRelay token invalid\n", kinds->word);
      drop_found();
      return RELAY_ERR_CREATE;
    }
    // A missing host, or a port that parse_port turned into 0, skips only this URL.
    if (host.empty() || port == 0) {
      P2P_LOG_ERROR("%s url without host or with a bad port skipped\n", kinds->word);
      continue;
    }
    P2P_LOG_INFO("%s addr %s, port %d\n", kinds->word, host.c_str(), port);
    auto* tp = new (std::nothrow) relay_tp_t{ipv6, sid, user, credential, host, port, nullptr, owner};
    // Out of memory skips just this URL. The result can therefore hold fewer entries than URLs,
    // even none, while 0 is still returned.
    if (tp == nullptr) {
      P2P_LOG_ERROR("malloc %s_tp_t failed\n", kinds->word);
      P2P_LOG_ERROR("create socket to [%s:%d] failed\n", host.c_str(), port);
      continue;
    }
    found.push_back(tp);
  }
  // Appended after whatever the vector already held; the caller owns and deletes these entries.
  entries->insert(entries->end(), found.begin(), found.end());
  return 0;
}

// The record is zeroed first, so data_cb and status_cb stay null and any unfilled text record is
// an empty string.
void relay_sock_cfg_fill(relay_sock_cfg_t* out, const relay_cfg_t* cfg, const relay_tp_t* tp) {
  const auto copy = [](char* dst, size_t cap, const std::string& src) { relay_copy_text(dst, cap, src); };
  std::memset(out, 0, sizeof *out);
  out->loop = cfg->loop;
  // client_type is 0 when cfg->callee is nonzero (callee) and 1 otherwise (caller).
  out->client_type = cfg->callee ? 0 : 1;
  copy(out->local_id, sizeof out->local_id, cfg->local_id);
  copy(out->remote_id, sizeof out->remote_id, cfg->remote_id);
  copy(out->session_id, sizeof out->session_id, tp->session_id);
  copy(out->username, sizeof out->username, tp->username);
  copy(out->credential, sizeof out->credential, tp->credential);
  copy(out->host, sizeof out->host, tp->host);
  out->port = tp->port;
  zubo_p2p_str_t host{const_cast<char*>(tp->host.c_str()), static_cast<int>(tp->host.size())};
  // ipv6 is 0 only for an IPv4 literal. A domain name gives 1, which makes the TCP transport
  // resolve it rather than connect directly.
  out->ipv6 = zubo_p2p_misc_is_ipv4(&host) ? 0 : 1;
}

void relay_copy_text(char* dst, size_t cap, const std::string& src) {
  // cap must be at least 1, since cap - 1 would wrap for 0. Example: cap 64 and a 70-character
  // source copy 63 bytes and put the zero at index 63.
  const size_t n = std::min(src.size(), cap - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}
