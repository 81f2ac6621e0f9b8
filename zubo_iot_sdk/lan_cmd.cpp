// Processing of one received app frame: decryption under the command key,
// dispatch by type, the device core and DP engine calls, and the answers.
#include "zubo_iot_sdk/lan_cmd.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/uni_time.h"
#include "zubo_iot_sdk/frame_codec.h"
#include "zubo_iot_sdk/gw_active.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/gw_dev_map.h"
#include "zubo_iot_sdk/gw_nw_cfg.h"
#include "zubo_iot_sdk/lan_keys.h"
#include "zubo_iot_sdk/lan_pro_cntl.h"
#include "zubo_iot_sdk/smart_frame.h"

namespace {

// Only logged by member_error, next to the frame type, when a request lacks a member or has one of
// the wrong type.
constexpr int kErrJsonMember = -803;

constexpr char kParseError[] = "parse data error";
constexpr char kFormatError[] = "data format error";
constexpr char kUpgrading[] = "device is upgrading...";
constexpr char kNoObjData[] = "json obj data unvalid";
constexpr char kNoDevice[] = "devid not found";
constexpr char kInnerFailed[] = "inner process failed";
constexpr char kQueryFailed[] = "query dp failed";

std::atomic<LanIpcFrmCb> g_ipc_cb{nullptr};

void answer(const LanCmdCtx& ctx, uint32_t seq, uint32_t type, uint32_t ret_code, const char* text, bool encrypt) {
  ctx.answer(ctx.arg, seq, type, ret_code, text, encrypt);
}

// A refusal: return code 1, with the text encrypted under the command key.
void answer_error(const LanCmdCtx& ctx, const LpcFrame& f, const char* text) {
  answer(ctx, f.seq, f.type, 1, text, true);
}

// A request that was taken: return code 0, no payload and nothing to encrypt.
void answer_empty(const LanCmdCtx& ctx, const LpcFrame& f) {
  answer(ctx, f.seq, f.type, 0, nullptr, false);
}

// One JSON object filling the whole text: bytes after it (cipher blocks appended
// to a captured frame) make the text no request.
struct JsonTree {
  cJSON* root;
  // With the last argument true, the parse fails unless the NUL follows the object directly. An
  // array, string or number is dropped as well, so root is either null or an object.
  explicit JsonTree(const char* text) : root(cJSON_ParseWithOpts(text, nullptr, true)) {
    if (root != nullptr && !cJSON_IsObject(root)) {
      cJSON_Delete(root);
      root = nullptr;
    }
  }
  ~JsonTree() { cJSON_Delete(root); }
  // Hands the tree to a caller that takes it over; the destructor then has nothing to delete.
  cJSON* release() { return std::exchange(root, nullptr); }
  // cJSON_GetObjectItem returns null on a null root, so callers may look up members before they
  // check root.
  const cJSON* get(const char* name) const { return cJSON_GetObjectItem(root, name); }
};

bool is_string(const cJSON* item) { return cJSON_IsString(item) && item->valuestring != nullptr; }

// An empty array passes; arr must not be null.
bool all_items(const cJSON* arr, cJSON_bool (*test)(const cJSON*)) {
  for (const cJSON* i = arr->child; i != nullptr; i = i->next) {
    if (!test(i)) return false;
  }
  return true;
}

// The decrypted text is zeroed before its buffer is freed.
void discard(char* text, int len) {
  explicit_bzero(text, static_cast<size_t>(len));
  Free(text);
}

// Called only for a verdict other than kTaken; any verdict not named here reads as outside the
// time window.
const char* refusal(LpcReplayGuard::Verdict v) {
  switch (v) {
    case LpcReplayGuard::kOwn:
      return "a text the unit sent";
    case LpcReplayGuard::kRepeat:
      return "taken before";
    default:
      return "out of the time window";
  }
}

void tell_keyed(const LanCmdCtx& ctx) {
  if (ctx.keyed != nullptr) ctx.keyed(ctx.arg);
}

// true when the command was taken while the unit is activated (see
// __lan_protocol_process).
bool process_dp_cmd(const LanCmdCtx& ctx, const LpcFrame& f) {
  PR_DEBUG("Rev TP CMD %u", f.type);
  // Refused before decryption, so the replay guard never sees a command that arrives during an
  // upgrade.
  if (get_gw_ext_stat() == EXT_STAT_UPGRADING) {
    PR_ERR("gw is upgrade %d.Cannot handle", EXT_STAT_UPGRADING);
    answer_error(ctx, f, kUpgrading);
    return false;
  }
  uint8_t* plain = nullptr;
  // DP commands are decrypted by the frame codec's LAN command path, not by __lan_parse_data like
  // the other types.
  if (parse_data_with_cmd(FRAME_CMD_LAN, f.payload, f.payload_len, &plain) != 0) {
    answer_error(ctx, f, kParseError);
    return false;
  }
  const char* text = reinterpret_cast<const char*>(plain);
  JsonTree json(text);
  const cJSON* dps = json.get("dps");
  const cJSON* t = json.get("t");
  // The look-ups above are harmless on a null root. Each check below runs only while ok holds, so
  // only the first failure is logged.
  bool ok = json.root != nullptr;
  if (!ok) PR_ERR("Not Json Cmd Parse Fails, len %zu", strlen(text));
  if (ok && !cJSON_IsObject(dps)) {
    PR_ERR("Json Cmd Lack devId or dps, len %zu", strlen(text));
    ok = false;
  }
  // The app's commands always carry "t". A query's answer carries none: sent
  // back as a command, however late, it is never taken.
  if (ok && t == nullptr) {
    PR_ERR("cmd without time refused");
    ok = false;
  }
  if (ok && !cJSON_IsNumber(t)) {
    PR_ERR("cmd time not a number");
    ok = false;
  }
  if (ok) {
    // Each command is taken once within the window, and never one the unit sent.
    const LpcReplayGuard::Verdict v =
        ctx.replay->accept(text, t->valuedouble, uni_time_get_posix(), ctx.cmd_window_s);
    if (v != LpcReplayGuard::kTaken) PR_ERR("cmd refused: %s", refusal(v));
    ok = v == LpcReplayGuard::kTaken;
  }
  // The tree holds its own copies of the strings, so the plaintext can be freed before the tree is
  // used.
  Free(plain);
  if (!ok) {
    // A failed parse, shape, time or replay check gets the same answer text.
    answer_error(ctx, f, kFormatError);
    return false;
  }
  // Before activation the command key is not the local key: nobody is keyed yet.
  const bool keyed = get_gw_wsm_stat() == GW_ACTIVATED;
  if (keyed) tell_keyed(ctx);
  // From here json no longer deletes the tree: on failure it is deleted below, and on success it
  // is not deleted here.
  cJSON* tree = json.release();
  const int rc = send_gw_dev_cmd(DP_CMD_LAN, tree);
  if (rc != UNI_OK) {
    PR_ERR("send_gw_dev_cmd error:%d", rc);
    PR_ERR("recv cmd and process error");
    cJSON_Delete(tree);
    // A failed dispatch gets no answer, yet the sender still counts as keyed because its command
    // was taken.
    return keyed;
  }
  answer_empty(ctx, f);
  return keyed;
}

void process_query(const LanCmdCtx& ctx, const LpcFrame& f, const JsonTree& json) {
  PR_DEBUG("Rev Query Cmd");
  const cJSON* cid = json.get("cid");
  // A missing cid means the gateway itself; a cid that is not a string is refused rather than
  // ignored.
  if (json.root == nullptr || (cid != nullptr && !is_string(cid))) {
    PR_ERR("Json Parse Fails");
    answer_error(ctx, f, kFormatError);
    return;
  }
  DevHandle dev = cid != nullptr ? get_dev_cntl(cid->valuestring) : get_gw_dev_cntl();
  if (!dev) {
    PR_ERR("devId Not Find");
    answer_error(ctx, f, kNoDevice);
    return;
  }
  bool all = false;
  char* data = __sf_pack_local_obj_data(dev.get(), 0xFFFFFFFFu, true, &all, true);
  // The handle is released before the answer; only the packed text is used after this point.
  dev.reset();
  if (data == nullptr) {
    PR_ERR("nothing to report app query");
    answer_error(ctx, f, kNoObjData);
    return;
  }
  PR_DEBUG("Send Query To App, len %zu", strlen(data));
  answer(ctx, f.seq, f.type, 0, data, true);
  Free(data);
}

void member_error(const LanCmdCtx& ctx, const LpcFrame& f) {
  PR_ERR("op_ret:%d frame_type:%u cjson format data error", kErrJsonMember, f.type);
  answer_error(ctx, f, kFormatError);
}

// UNI_OK gets an empty answer; any other rc is logged and answered with the given failure text.
void answer_by_result(const LanCmdCtx& ctx, const LpcFrame& f, int rc, const char* failed) {
  if (rc == UNI_OK) {
    answer_empty(ctx, f);
    return;
  }
  PR_ERR("op_ret:%d frame_type:%u cjson format data error", rc, f.type);
  answer_error(ctx, f, failed);
}

void process_json(const LanCmdCtx& ctx, const LpcFrame& f, const JsonTree& json) {
  // Types not listed get no answer here; __lan_protocol_process passes only the six that are
  // handled.
  switch (f.type) {
    case LPC_TP_QUERY:
    case LPC_TP_QUERY_2:
      process_query(ctx, f, json);
      return;
    case LPC_TP_TOKEN: {
      const cJSON* token = json.get("token");
      // A null root also ends here, because the look-up returns null.
      if (!is_string(token)) return member_error(ctx, f);
      answer_by_result(ctx, f, gw_user_token_bind(token->valuestring), kInnerFailed);
      return;
    }
    case LPC_TP_PERMIT_JOIN: {
      // The callback set of this device has no permit-join callback: the
      // request is checked and answered as taken.
      if (!cJSON_IsNumber(json.get("type")) || !cJSON_IsNumber(json.get("time"))) return member_error(ctx, f);
      answer_empty(ctx, f);
      return;
    }
    case LPC_TP_WIFI: {
      const cJSON* ssid = json.get("ssid");
      const cJSON* passwd = json.get("passwd");
      // passwd may be absent and is then passed on as null; if present, it must be a string.
      if (!is_string(ssid) || (passwd != nullptr && !is_string(passwd))) return member_error(ctx, f);
      answer_by_result(ctx, f, gw_wifi_modify(ssid->valuestring, passwd ? passwd->valuestring : nullptr),
                       kInnerFailed);
      return;
    }
    case LPC_TP_QUERY_DP: {
      PR_DEBUG("Rev Query Dp Data");
      const cJSON* cid = json.get("cid");
      const cJSON* dpid = json.get("dpId");
      // dpId must be an array of numbers, possibly empty; cid, when present, an array of strings.
      // The arrays are passed on whole.
      if (json.root == nullptr || !cJSON_IsArray(dpid) || !all_items(dpid, cJSON_IsNumber) ||
          (cid != nullptr && (!cJSON_IsArray(cid) || !all_items(cid, cJSON_IsString)))) {
        answer_error(ctx, f, kFormatError);
        return;
      }
      const int rc = sf_respone_obj_dp_query(cid, dpid);
      if (rc != UNI_OK) {
        PR_ERR("sf_respone_obj_dp_query error:%d", rc);
        PR_ERR("recv query dp error");
        answer_error(ctx, f, kQueryFailed);
        return;
      }
      answer_empty(ctx, f);
      return;
    }
    default:
      return;
  }
}

}  // namespace

bool __lan_protocol_process(const LanCmdCtx& ctx, const LpcFrame& f) {
  // Heartbeats are answered at once, empty, unencrypted and with sequence 0, and never mark the
  // sender keyed.
  if (f.type == LPC_TP_HEARTBEAT) {
    answer(ctx, 0, LPC_TP_HEARTBEAT, 0, nullptr, false);
    return false;
  }
  PR_DEBUG("Process Data. Num:%u Type:%u Len:%u", f.seq, f.type, f.payload_len);
  if (f.type == LPC_TP_DP_CMD || f.type == LPC_TP_DP_CMD_2) return process_dp_cmd(ctx, f);
  uint8_t key[LAN_KEY_LEN];
  char* text = nullptr;
  // Read before decrypting: only a frame decrypted while the unit is activated can make its sender
  // keyed.
  const bool local_key = get_gw_wsm_stat() == GW_ACTIVATED;
  int rc = lan_cmd_key(key);
  if (rc == UNI_OK) rc = __lan_parse_data(f.payload, f.payload_len, key, &text);
  // The key is cleared right after use, whether or not decryption worked.
  explicit_bzero(key, sizeof key);
  // A text the unit sent, sent back, is handled as one that does not decrypt.
  if (rc >= 0 && ctx.replay->own({text, static_cast<size_t>(rc)}, uni_time_get_posix())) {
    PR_ERR("a text the unit sent, refused");
    discard(text, rc);
    rc = UNI_COM_ERROR;
  }
  // A missing local key, an AES error, a text without "}" and the unit's own text all end in the
  // same parse-error answer.
  if (rc < 0) {
    PR_ERR("Cmd Parse Fails %d.Cannot handle", rc);
    answer_error(ctx, f, kParseError);
    return false;
  }
  const JsonTree json(text);
  // A pre-activation text, or one that does not parse to a JSON object, is still handled but
  // proves nothing about the sender.
  const bool keyed = local_key && json.root != nullptr;
  if (keyed) tell_keyed(ctx);
  switch (f.type) {
    case LPC_TP_QUERY:
    case LPC_TP_QUERY_2:
    case LPC_TP_TOKEN:
    case LPC_TP_PERMIT_JOIN:
    case LPC_TP_WIFI:
    case LPC_TP_QUERY_DP:
      process_json(ctx, f, json);
      break;
    case LPC_TP_IPC:
      // The callback is loaded once, so an unregister during the call does not change which one
      // runs. It receives the decrypted text and its length, not the tree.
      if (const LanIpcFrmCb cb = g_ipc_cb.load(); cb != nullptr) {
        cb(ctx.socket, get_gw_cntl()->gw_if.id, text, static_cast<uint32_t>(rc));
      }
      break;
    default:
      // An unknown type is decrypted but gets no answer.
      PR_ERR("unsupport frame type:%u", f.type);
      break;
  }
  discard(text, rc);
  return keyed;
}


int lan_ipc_frm_register_cb(LanIpcFrmCb cb) {
  LanIpcFrmCb none = nullptr;
  // Only the first registration takes effect; a later one keeps the earlier callback and still
  // returns UNI_OK.
  if (!g_ipc_cb.compare_exchange_strong(none, cb)) PR_WARN("IPC frm cb is inited before");
  return UNI_OK;
}

int lan_ipc_frm_unregister_cb() {
  // Returns UNI_OK even when nothing was registered.
  if (g_ipc_cb.exchange(nullptr) == nullptr) PR_WARN("lan_ipc_frm_cb is uninit before");
  return UNI_OK;
}
