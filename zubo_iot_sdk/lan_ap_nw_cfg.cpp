// AP-mode provisioning listener: while the device runs its own access point the
// app sends SSID, password and binding token as one datagram to UDP 6669 (type 1
// plain, type 20 under the AP key); the finish callback takes them.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_adapter/uni_thread.h"
#include "zubo_iot_sdk/lan_keys.h"
#include "zubo_iot_sdk/lan_pro_cntl.h"
#include "zubo_iot_sdk/lpc_frame.h"

namespace {

// A datagram longer than this is cut to this size by recv.
constexpr uint32_t kDatagramMax = 256;
// The pause after a receive error keeps a failing socket from spinning the thread.
constexpr uint32_t kRecvErrorPauseMs = 1000;

// The state of one listener. g_ap points to it from start until stop takes it; after that, stop
// deletes it, or the thread does when it was stopped from its own callback.
struct LanApNwCfg {
  ThrdHandle thread = nullptr;
  uint8_t buf[kDatagramMax];
  ApNwCfgFinishCb finish = nullptr;
  int sock = -1;
  SemHandle done = nullptr;            // posted when the thread leaves
  std::atomic<bool> stop{false};       // asked to end from another thread
  std::atomic<bool> self_stop{false};  // stopped from its own finish callback
  // Set by the thread first, so that stop can tell when it runs on the listener thread.
  std::atomic<std::thread::id> tid{};

  // Closes and releases only what was created, so every failure path of start can simply delete
  // the record.
  ~LanApNwCfg() {
    if (sock >= 0) close(sock);
    if (done != nullptr) ReleaseSemaphore(done);
  }
};

// Guards g_ap only; stop releases it before waiting for the thread.
std::mutex g_ap_lock;
LanApNwCfg* g_ap = nullptr;

// The credentials of one datagram handed to the finish callback: its result, or
// 1 when the datagram holds none.
int handle_datagram(LanApNwCfg* ap, uint32_t n, const uint8_t key[LAN_KEY_LEN]) {
  // Returning 1 for every unusable datagram keeps the listener waiting for the next one.
  if (n < LPC_MIN_FRAME) {
    PR_ERR("Rev Data Too short %u %u", n, LPC_MIN_FRAME);
    return 1;
  }
  LpcFrame f;
  switch (lpc_frame_check(ap->buf, n, n - LPC_HEAD_LEN, &f)) {
    case LPC_CHECK_OK:
      break;
    case LPC_CHECK_BAD_TAIL:
      PR_ERR("check tail fails:0x%x", lpc_get_be32(ap->buf + f.total - 4));
      return 1;
    default:
      PR_ERR("Frame is Too Big To Recv");
      return 1;
  }
  char* text = nullptr;
  if (f.type == LPC_TP_AP_CIPHER) {
    // The cipher type is decrypted with the AP key, and the plain type is copied and terminated.
    if (__lan_parse_data(f.payload, f.payload_len, key, &text) < 0) return 1;
  } else if (f.type == LPC_TP_AP_PLAIN) {
    text = static_cast<char*>(Malloc(static_cast<int>(f.payload_len + 1)));
    if (text == nullptr) return 1;
    memcpy(text, f.payload, f.payload_len);
    text[f.payload_len] = '\0';
  } else {
    PR_ERR("Frame Type Cannot Parse:%u", f.type);
    return 1;
  }
  PR_DEBUG("Rev Data, len %zu", strlen(text));
  cJSON* root = cJSON_Parse(text);
  // The text holds the password, so it is wiped before it is freed.
  explicit_bzero(text, strlen(text));
  Free(text);
  if (root == nullptr) {
    PR_ERR("cJSON_Parse error");
    return 1;
  }
  const cJSON* ssid = cJSON_GetObjectItem(root, "ssid");
  const cJSON* token = cJSON_GetObjectItem(root, "token");
  const cJSON* passwd = cJSON_GetObjectItem(root, "passwd");
  int rc = 1;
  if (!cJSON_IsString(ssid) || !cJSON_IsString(token)) {
    PR_ERR("data format error");
  } else {
    // An empty or absent passwd reaches the callback as null.
    const char* pw = cJSON_IsString(passwd) && passwd->valuestring[0] != '\0' ? passwd->valuestring : nullptr;
    PR_DEBUG("Parse ssid len:%zu token len:%zu", strlen(ssid->valuestring), strlen(token->valuestring));
    PR_DEBUG("Parse passwd len:%zu", pw != nullptr ? strlen(pw) : 0);
    // The callback's result decides the outcome: 0 ends listening, and any other value keeps it
    // going, with an error logged unless the value is 1.
    rc = ap->finish(ssid->valuestring, pw, token->valuestring);
  }
  // Wipes the password held in the parsed tree before the tree is freed.
  if (cJSON_IsString(passwd)) explicit_bzero(passwd->valuestring, strlen(passwd->valuestring));
  cJSON_Delete(root);
  return rc;
}

void __udp_ap_v3_task(void* arg) {
  auto* ap = static_cast<LanApNwCfg*>(arg);
  ap->tid.store(std::this_thread::get_id());
  PR_DEBUG("start udp ap thread");
  uint8_t key[LAN_KEY_LEN];
  // The AP key is built once per thread and wiped when the loop ends.
  lan_key_build(LAN_KEY_AP, key);
  while (!ap->stop.load() && !ap->self_stop.load()) {
    const ssize_t n = recv(ap->sock, ap->buf, sizeof ap->buf, 0);
    // stop is tested again after recv, because the shutdown in lan_ap_nw_cfg_stop is what wakes a
    // blocked recv.
    if (ap->stop.load()) break;
    if (n < 0) {
      PR_ERR("udp_ap_v3 recvfrom error:%d", errno);
      uni_system_sleep(kRecvErrorPauseMs);
      continue;
    }
    const int rc = handle_datagram(ap, static_cast<uint32_t>(n), key);
    if (rc == 0) {
      PR_DEBUG("Send Parsed Result Success");
      break;
    }
    if (rc != 1) PR_ERR("Send Parsed result error:%d", rc);
  }
  explicit_bzero(key, sizeof key);
  PR_DEBUG("End While. Finish AP IN UDP Listen");
  // lan_ap_nw_cfg_stop has already cleared g_ap and returned, so the thread frees the record and
  // its own handle, and done is never posted.
  if (ap->self_stop.load()) {
    // Stopped from the finish callback: nobody else holds the record now.
    const ThrdHandle self = ap->thread;
    delete ap;
    DeleteThrdHandle(self);
    return;
  }
  // Lets lan_ap_nw_cfg_stop go on to delete the handle and the record.
  PostSemaphore(ap->done);
}

}  // namespace

int lan_ap_nw_cfg_start(ApNwCfgFinishCb finish_cb) {
  if (finish_cb == nullptr) {
    PR_ERR("finish_cb is NULL");
    return UNI_MALLOC_FAILED;
  }
  std::lock_guard lock(g_ap_lock);
  // A second start succeeds without effect, and the first callback stays.
  if (g_ap != nullptr) {
    PR_WARN("ap cfg is inited before");
    return UNI_OK;
  }
  auto* ap = new (std::nothrow) LanApNwCfg;
  if (ap == nullptr) {
    PR_ERR("Malloc lan_ap_nw_cfg Fails");
    return UNI_MALLOC_FAILED;
  }
  ap->finish = finish_cb;
  ap->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ap->sock < 0) {
    PR_ERR("unw_socket_create udp errno:%d", errno);
    delete ap;
    return UNI_COM_ERROR;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(LAN_AP_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(ap->sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    PR_ERR("unw_bind %d errno:%d", LAN_AP_PORT, errno);
    delete ap;
    return UNI_COM_ERROR;
  }
  // Starts at 0, so stop blocks until the thread posts it.
  int rc = CreateAndInitSemaphore(&ap->done, 0, 1);
  const ThrdParam param{1536, 5, "udp_ap_v3"};
  // The thread starts only once the semaphore exists; on either failure the destructor closes the
  // socket.
  if (rc == UNI_OK) rc = CreateAndStart(&ap->thread, nullptr, nullptr, __udp_ap_v3_task, ap, &param);
  if (rc != UNI_OK) {
    PR_ERR("start thread fails %d", rc);
    delete ap;
    return rc;
  }
  // Published only after the thread has started.
  g_ap = ap;
  return UNI_OK;
}

void lan_ap_nw_cfg_stop() {
  LanApNwCfg* ap = nullptr;
  {
    std::lock_guard lock(g_ap_lock);
    // Taken under the lock, so of two concurrent stops only one gets the record.
    std::swap(ap, g_ap);
  }
  if (ap == nullptr) {
    PR_WARN("ap cfg is NULL");
    return;
  }
  // Waiting here would mean waiting on the current thread itself, so the flag hands the cleanup to
  // the thread.
  if (ap->tid.load() == std::this_thread::get_id()) {
    // From the finish callback: the thread frees the record once it returns.
    ap->self_stop.store(true);
    return;
  }
  // The flag is set before shutdown so that the woken recv sees it.
  ap->stop.store(true);
  shutdown(ap->sock, SHUT_RDWR);
  // Waits for the thread to leave before its handle and the record are deleted.
  WaitSemaphore(ap->done);
  const int rc = DeleteThrdHandle(ap->thread);
  if (rc != UNI_OK) {
    PR_ERR("DeleteThrdHandle error:%d", rc);
  } else {
    PR_DEBUG("Delete thread");
  }
  delete ap;
}
