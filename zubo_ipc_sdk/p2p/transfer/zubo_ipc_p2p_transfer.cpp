/*
 * Runs the P2P transfer service: init turns the application's media settings into P2P codes,
 * allocates the session slots, loads the device credentials, and starts the P2P library with a
 * listen thread, then the speaker task and a watchdog. The listen thread hands WebRTC sessions to
 * the WebRTC module and gives every other session a detached login thread, which checks an
 * MD5-based login record and, when it passes, takes a free slot and starts that slot's sender and
 * command threads. The watchdog asks a slot's command thread to close the session when its audio
 * and I-frame counters stop moving. All threads share g_svc and g_slots, and quit stops the
 * watchdog, the speaker and the listen thread before it waits for the command threads and frees
 * the slots.
 */
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_transfer.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"
#include "zubo_base/aes_inf.h"
#include "zubo_base/cmmod.h"
#include "zubo_base/log_seq.h"
#include "zubo_base/uni_md5.h"
#include "zubo_iot_sdk/gw_cntl.h"
#include "zubo_iot_sdk/lan_pro_cntl.h"
#include "zubo_iot_sdk/log_serv.h"
#include "zubo_iot_sdk/zubo_iot_api.h"
#include "zubo_ipc_sdk/moto_mqtt/moto_mqtt.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_glue.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_p2p_session.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_webrtc.h"
#include "zubo_ipc_sdk/skill/ipc_skill.h"
#include "zubo_ipc_sdk/zubo_ipc_mqtt.h"

namespace {

// Upper bound on the requested client count; init then lowers it further to P2P_MAX_SLOTS when
// that is smaller.
constexpr uint32_t kMaxRequested = 30;
// Stack size given to every thread that start_thread creates, joinable or detached.
constexpr size_t kStackBytes = 1024 * 1024;
// A login record must arrive within 100 receive calls, and failed calls count too, so a silent
// phone cannot hold its login thread for ever.
constexpr int kLoginReads = 100;
constexpr int kReadWaitMs = 100;
// Gateway state that init polls for before it sets up the streamer.
constexpr uint32_t kGwActivated = 2;
// Index of the audio entry in the media info whose codec, sample, bits and channel are advertised
// in the media table.
constexpr int kMediaAudioChannel = 9;

// Service state shared with the other P2P files through p2p_transfer().
ipc_p2p_transfer_t g_svc;
// Never destroyed: the detached session threads may still run while the process exits.
std::unique_ptr<ipc_p2p_session_t[]>& g_slots = *new std::unique_ptr<ipc_p2p_session_t[]>;
// Both callbacks are stored by init before its already-inited check, so a second init call still
// replaces them.
P2pEventCb g_event_cb = nullptr;
P2pTalkAudioCb g_talk_cb = nullptr;
std::mutex g_auth_mutex;  // guards g_svc.auth after init
std::mutex g_seq_mutex;   // one sequence writer at a time

// Watchdog timing: with the defaults a pass runs about every 10 s, so a session is closed after
// 120 still passes, 120 × 10 s = 20 minutes without new audio or I-frames.
std::atomic<uint32_t> g_still_checks{120};
std::atomic<uint32_t> g_period_ms{10000};

// True only between a successful zubo_p2p_rtc_init and the matching deinit, so stop_library undoes
// nothing when the library never started.
bool g_library_started = false;

// Polls every 10 ms with no time limit, so the thread that owns the flag must clear it.
void wait_flag_clear(const std::atomic<int32_t>& flag) {
  while (flag.load() != 0) uni_system_sleep(10);
}

// ---- Login ------------------------------------------------------------------

// Lower-case hex MD5 of password "||" local key.
std::string login_digest(const zubo_ipc_p2p_auth_t& auth) {
  // The 16 digest bytes become 32 hex characters: each snprintf writes two digits plus a
  // terminator that the next call overwrites, e.g. byte 0x0a gives "0a", and hex[32] holds the
  // final terminator.
  UniMd5Ctx ctx;
  uni_md5_init(&ctx);
  uni_md5_update(&ctx, auth.password, static_cast<uint32_t>(strlen(auth.password)));
  uni_md5_update(&ctx, "||", 2);
  uni_md5_update(&ctx, auth.local_key, static_cast<uint32_t>(strlen(auth.local_key)));
  uint8_t digest[16];
  uni_md5_final(&ctx, digest);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 32);
}

// Every byte pair is XORed into diff, so the run time does not depend on where the first
// difference lies; both buffers must hold n bytes.
bool equal_const_time(const char* a, const char* b, size_t n) {
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Reads and checks the login record of a new session: true when it passes.
bool check_login(int handle) {
  // Each receive call asks only for the bytes still missing, so the record may arrive in pieces;
  // any negative code other than the three close codes is retried and still uses up one of the 100
  // reads.
  char rec[P2P_LOGIN_SIZE] = {};
  int got = 0;
  int reads = 0;
  while (got < static_cast<int>(P2P_LOGIN_SIZE)) {
    if (g_svc.listen_run.load() != 1) return false;  // the service quits
    if (reads == kLoginReads) {
      PR_ERR("get userinfo timeout session[%d]", handle);
      return false;
    }
    ++reads;
    int len = static_cast<int>(P2P_LOGIN_SIZE) - got;
    const int rc = zubo_p2p_rtc_recv_data(handle, 0, rec + got, &len, kReadWaitMs);
    if (rc == -12 || rc == RTC_ERR_CLOSED || rc == -14) {
      PR_ERR("session[%d] was close by client ret[%d]", handle, rc);
      return false;
    }
    if (rc < 0) continue;
    got += len;
  }
  // Only reached when the receive reports more bytes than it was asked for.
  if (got > static_cast<int>(P2P_LOGIN_SIZE)) {
    PR_ERR("get userinfo error session[%d]", handle);
    return false;
  }
  zubo_ipc_p2p_auth_t auth{};
  if (!p2p_current_auth(&auth)) {
    PR_ERR("auth failed");
    return false;
  }
  if (!p2p_login_record_ok(rec, auth, handle)) return false;
  PR_DEBUG("auth success");
  return true;
}

// ---- Slots -------------------------------------------------------------------

ipc_p2p_session_t* free_slot() {
  // First slot still marked free; callers hold g_slot_mutex, and a slot is marked connected only
  // at the end of take_slot, so two login threads never get the same slot.
  for (uint32_t i = 0; i < g_svc.max_sessions; ++i) {
    if (g_slots[i].state.load() == P2P_SLOT_FREE) return &g_slots[i];
  }
  return nullptr;
}

// Starts the sender thread first, then the command thread; the slot stays free when either fails,
// so it can be reused, and the watchdog, which skips free slots, only watches fully started
// sessions.
void take_slot(ipc_p2p_session_t* slot, int handle) {
  MutexGuard guard(slot->lock);
  slot->handle = handle;
  slot->open = 1;
  slot->close_reason = P2P_CLOSE_SESSION_END;
  slot->sender_run = 1;
  if (p2p_sender_start(slot) != 0) {
    PR_ERR("create p2p video send task failed session[%d]idx[%u]", handle, slot->index);
    slot->sender_run = 0;
    const int rc = zubo_p2p_rtc_close(handle, P2P_CLOSE_THREAD);
    PR_ERR("force close session[%d]ret[%d]", handle, rc);
    slot->open = 0;
    slot->handle = -1;
    p2p_seq_num(19, handle, true);
    return;
  }
  slot->cmd_run = 1;
  if (p2p_session_start(slot) != 0) {
    PR_ERR("session[%d] proc_task start failed", handle);
    slot->cmd_run = 0;
    // The sender is told to stop and is waited for before the handle is closed and cleared, so it
    // never runs on with a handle that is reset to -1.
    slot->sender_run = 2;
    wait_flag_clear(slot->sender_running);
    const int rc = zubo_p2p_rtc_close(handle, P2P_CLOSE_THREAD);
    PR_ERR("force close session[%d]ret[%d]", handle, rc);
    slot->open = 0;
    slot->handle = -1;
    p2p_seq_num(20, handle, true);
    return;
  }
  const int online = ++g_svc.online_sessions;
  PR_NOTICE("create p2p sessions. cur online session num = %d", online);
  slot->state = P2P_SLOT_CONNECTED;
}

// ---- Login threads -----------------------------------------------------------

// Each new session's login is checked on a thread of its own, so that a phone
// that never sends its record holds up no other.
std::atomic<int32_t> g_logins{0};       // login threads running
std::atomic<bool> g_login_seen{false};  // a login passed since the listen thread started
bool g_pw_resent = false;               // a password upload succeeded since then
std::mutex g_resend_mutex;              // guards g_pw_resent and the upload
std::mutex g_slot_mutex;                // one session at a time takes a free slot

// Closes the rejected session and, at most once per listen-thread run and only while no login has
// passed, uploads the device password again; a failed upload leaves g_pw_resent false, so the next
// rejection tries again, and the mutex makes concurrent rejections upload once.
void reject_login(int handle) {
  PR_ERR("check userinfo error");
  zubo_p2p_rtc_close(handle, P2P_CLOSE_LOGIN);
  PR_NOTICE("Close session[%d] \n", handle);
  p2p_seq_num(17, handle, true);
  std::lock_guard lock(g_resend_mutex);
  if (g_login_seen.load() || g_pw_resent) return;
  PR_NOTICE("resend p2p passwd to service");
  zubo_ipc_p2p_auth_t auth{};
  if (p2p_current_auth(&auth) && zubo_ipc_p2p_update_pw(auth.password) == 0) g_pw_resent = true;
}

// The handle travels inside the pointer argument; g_logins is lowered only at the very end, so the
// listen thread's final wait also covers the slot taking.
void login_session(void* arg) {
  const int handle = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  const bool passed = check_login(handle);
  // A stop during the login check closes the session whatever the result, so no slot is taken
  // after stop_listen returns.
  if (g_svc.listen_run.load() != 1) {
    zubo_p2p_rtc_close(handle, P2P_CLOSE_QUIT);
  } else if (!passed) {
    reject_login(handle);
  } else {
    g_login_seen = true;
    std::lock_guard lock(g_slot_mutex);
    ipc_p2p_session_t* slot = free_slot();
    if (slot == nullptr) {
      zubo_p2p_rtc_close(handle, P2P_CLOSE_NO_SLOT);
      PR_ERR("no value able session please check process\n");
      p2p_seq_num(18, handle, true);
    } else {
      take_slot(slot, handle);
    }
  }
  --g_logins;
}

// ---- Listen thread -----------------------------------------------------------

void listen_sessions(void*) {
  // Per-run state of the password resend in reject_login, cleared each time a listen thread
  // starts.
  g_login_seen = false;
  {
    std::lock_guard lock(g_resend_mutex);
    g_pw_resent = false;
  }
  while (g_svc.listen_run.load() == 1) {
    PR_DEBUG("mqtt p2p LISTEN session........");
    p2p_seq_text(16, "v3 listen", false);
    const int handle = zubo_p2p_rtc_listen();
    // Run state is checked again after the listen call returns, because stop_listen breaks the
    // listen; a handle obtained during the stop is closed rather than leaked.
    if (g_svc.listen_run.load() != 1) {
      if (handle >= 0) zubo_p2p_rtc_close(handle, P2P_CLOSE_QUIT);
      break;
    }
    if (handle < 0) {
      PR_ERR("listen failed session[%d] \n", handle);
      // A failed listen waits one second before the next try so that the loop does not spin.
      uni_system_sleep(1000);
      continue;
    }
    rtc_session_info_t info{};
    zubo_p2p_rtc_get_session_info(handle, &info);
    // WebRTC sessions never use a slot or a login thread; a failed hand-over closes the session.
    if (info.webrtc == 1) {
      if (p2p_webrtc_create_session(handle, &info) != 0) {
        zubo_p2p_rtc_close(handle, P2P_CLOSE_WEBRTC);
      } else if (g_event_cb != nullptr) {
        TransferEventVideo args{10, 2};
        g_event_cb(TRANS_LIVE_VIDEO_START, &args);
      }
      continue;
    }
    // In secret mode every new non-WebRTC session is closed at once.
    if (g_svc.secret_mode.load() != 0) {
      PR_NOTICE("cur in secret mode exit");
      zubo_p2p_rtc_close(handle, P2P_CLOSE_SECRET);
      continue;
    }
    PR_NOTICE("listen ok session[%d]", handle);
    // Counted before the thread starts, so the wait at the end of this function cannot miss it;
    // undone when the thread cannot be created.
    ++g_logins;
    if (p2p_slot_thread_start("p2p_login", login_session, reinterpret_cast<void*>(static_cast<intptr_t>(handle))) !=
        0) {
      --g_logins;
      PR_ERR("create p2p login task failed session[%d]", handle);
      zubo_p2p_rtc_close(handle, P2P_CLOSE_THREAD);
    }
  }
  while (g_logins.load() != 0) uni_system_sleep(10);  // its login threads end first
}

// ---- Watchdog ----------------------------------------------------------------

void session_detech(void*) {
  // Per slot, the watchdog compares the sum of the audio and I-frame counters with the sum seen on
  // the last pass; a new slot whose sum is still 0 counts as still from its first pass.
  PR_NOTICE("Begin to session detech");
  uint32_t last_sum[P2P_MAX_SLOTS] = {};
  uint32_t still[P2P_MAX_SLOTS] = {};
  while (g_svc.watchdog_run.load() == 1) {
    for (uint32_t i = 0; i < g_svc.max_sessions; ++i) {
      ipc_p2p_session_t& slot = g_slots[i];
      if (slot.state.load() == P2P_SLOT_FREE) continue;
      const int handle = slot.handle.load();
      const uint32_t iframes = slot.iframe_cnt.load();
      const uint32_t sum = slot.audio_cnt.load() + iframes;
      if (sum == last_sum[i]) {
        // After g_still_checks still passes the command thread is asked to close an open session,
        // and both counters restart, so another request needs another full run of still passes.
        if (++still[i] >= g_still_checks.load()) {
          PR_NOTICE("session[%d] staticCnt[%u]must close", handle, still[i]);
          // The command thread makes the one close call.
          if (slot.open.load() == 1) {
            slot.close_reason = P2P_CLOSE_WATCHDOG;
            slot.cmd_run = 2;
          }
          last_sum[i] = 0;
          still[i] = 0;
          p2p_seq_num(52, handle, true);
        }
      } else {
        last_sum[i] = sum;
        still[i] = 0;
      }
      PR_DEBUG("session[%d] detech staticCnt[%u]lstCnt[%u]vIFrameCnt[%u]", handle, still[i], last_sum[i], iframes);
      char text[LOG_SEQ_STR_MAX];
      snprintf(text, sizeof(text), "|%d|%04u|%04u", handle, last_sum[i], iframes);
      // Each slot writes its own sequence entry, id 61 for slot 0, 62 for slot 1 and so on.
      p2p_seq_text(static_cast<uint8_t>(61 + i), text, false);
    }
    // The wait between passes is cut into 100 steps so that a stop is seen within one step: 10000
    // ms / 100 = 100 ms; a period below 100 ms gives steps of 0 ms.
    const uint32_t steps = 100;
    const uint32_t step_ms = g_period_ms.load() / steps;
    bool stop = false;
    for (uint32_t s = 0; s < steps && !stop; ++s) {
      if (g_svc.watchdog_run.load() != 1) {
        PR_NOTICE("task exit");
        stop = true;
        break;
      }
      uni_system_sleep(step_ms);
    }
    if (stop) break;
    PR_DEBUG("session detect run");
  }
}

// ---- Init helpers ------------------------------------------------------------

void fill_media_table(const P2pTransferInitParam& p) {
  // Only enabled video channels are written; the others keep the zeros from reset_service, which
  // init calls first. Both streams are marked only when channels 0 and 1 are enabled.
  const IpcMediaInfo& m = p.media;
  for (int ch = 0; ch < IPC_VIDEO_SLOTS; ++ch) {
    if (m.channel_enable[ch] == 0) continue;
    g_svc.media[P2P_MT_VCODEC + ch] = __p2p_video_codec_trans(m.video_codec[ch]);
    g_svc.media[P2P_MT_FPS + ch] = static_cast<uint32_t>(m.video_fps[ch]);
    g_svc.media[P2P_MT_GOP + ch] = static_cast<uint32_t>(m.video_gop[ch]);
    g_svc.media[P2P_MT_BITRATE + ch] = static_cast<uint32_t>(m.video_bitrate[ch]);
    g_svc.media[P2P_MT_WIDTH + ch] = static_cast<uint32_t>(m.video_width[ch]);
    g_svc.media[P2P_MT_HEIGHT + ch] = static_cast<uint32_t>(m.video_height[ch]);
  }
  g_svc.media[P2P_MT_ACODEC] = __p2p_audio_codec_trans(m.audio_codec[kMediaAudioChannel]);
  g_svc.media[P2P_MT_ASAMPLE] = __p2p_audio_sample_trans(m.audio_sample[kMediaAudioChannel]);
  g_svc.media[P2P_MT_ADATABITS] = __p2p_audio_databits_trans(m.audio_databits[kMediaAudioChannel]);
  g_svc.media[P2P_MT_ACHANNEL] = __p2p_audio_channel_trans(m.audio_channel[kMediaAudioChannel]);
  g_svc.both_streams = (m.channel_enable[0] != 0 && m.channel_enable[1] != 0) ? 1 : 0;
  g_svc.def_live_mode = p.defLiveMode;
  g_svc.talk_codec = __p2p_audio_codec_trans(p.talk_codec);
  g_svc.talk_sample = __p2p_audio_sample_trans(p.talk_sample_rate);
  g_svc.talk_databits = __p2p_audio_databits_trans(p.talk_databits);
  g_svc.talk_channel = __p2p_audio_channel_trans(p.talk_channel);
  PR_NOTICE("need speaker audio codec[%u] sample[%u] databits[%u] channel[%u] defLiveMode[%d]", g_svc.talk_codec,
            g_svc.talk_sample, g_svc.talk_databits, g_svc.talk_channel, g_svc.def_live_mode);
}

// On a lock failure the slots created so far keep their locks; init's call to free_slots releases
// every lock that is not null.
int make_slots() {
  g_slots.reset(new (std::nothrow) ipc_p2p_session_t[g_svc.max_sessions]);
  if (!g_slots) {
    PR_ERR("malloc failed");
    return -3;
  }
  for (uint32_t i = 0; i < g_svc.max_sessions; ++i) {
    ipc_p2p_session_t& slot = g_slots[i];
    slot.index = i;
    slot.live_mode = p2p_default_live_mode();
    if (CreateMutexAndInit(&slot.lock) != 0) {
      PR_ERR("malloc failed");
      return -3;
    }
  }
  return 0;
}

// Returns at once when no slot array exists, so the failure paths of init may call it at any
// point.
void free_slots() {
  if (!g_slots) return;
  for (uint32_t i = 0; i < g_svc.max_sessions; ++i) {
    if (g_slots[i].lock != nullptr) ReleaseMutex(g_slots[i].lock);
  }
  g_slots.reset();
}

// Ends a service thread: its run state to 2, then the join.
void stop_thread(std::atomic<int32_t>& run, pthread_t& thread) {
  // The thread must watch its run state and return once it is 2, otherwise the join blocks.
  run = 2;
  __p2p_thread_exit(thread);
  thread = P2P_NO_THREAD;
}

// Ends the listen thread: a session it is taking by then has its slot.
void stop_listen() {
  // The run state is set before the listen is broken, so the woken thread sees it; the join also
  // waits for that thread's wait on the login threads.
  g_svc.listen_run = 2;
  zubo_p2p_rtc_listen_break();
  __p2p_thread_exit(g_svc.listen_thread);
  g_svc.listen_thread = P2P_NO_THREAD;
}

// Ends the listen thread and the library that a failed init leaves behind.
void stop_library() {
  if (!g_library_started) return;
  stop_listen();
  zubo_p2p_rtc_deinit();
  g_library_started = false;
}

void reset_service() {
  // Leaves log_seq and the slot array alone: init keeps an existing log sequence, and quit frees
  // both before it calls this.
  g_svc.p2p_id[0] = g_svc.cred1[0] = g_svc.cred2[0] = '\0';
  {
    std::lock_guard lock(g_auth_mutex);
    g_svc.auth = zubo_ipc_p2p_auth_t{};
  }
  g_svc.max_sessions = 0;
  g_svc.inited = 0;
  g_svc.listen_thread = P2P_NO_THREAD;
  g_svc.listen_run = 0;
  g_svc.talk_codec = g_svc.talk_sample = g_svc.talk_databits = g_svc.talk_channel = 0;
  g_svc.online_sessions = 0;
  g_svc.both_streams = 0;
  g_svc.def_live_mode = 0;
  memset(g_svc.media, 0, sizeof(g_svc.media));
  g_svc.watchdog_thread = P2P_NO_THREAD;
  g_svc.watchdog_run = 0;
  g_svc.speaker_thread = P2P_NO_THREAD;
  g_svc.speaker_run = 0;
  g_svc.speaker_owner = -1;
  g_svc.speaker_owner_open = 0;
  g_svc.speaker_req_id = 0;
  g_svc.speaker_started = 0;
  g_svc.talk_pkt_cnt = 0;
  g_svc.talk_first_ms = 0;
  g_svc.talk_first_ts = 0;
  g_svc.secret_mode = 0;
}

// An ending entry is inserted as an error entry and then the sequence is reset; with no sequence
// the entry is dropped, and the mutex also orders this against the release in quit.
void seq_insert(const LogSeqEntry& entry, bool ending) {
  std::lock_guard lock(g_seq_mutex);
  if (g_svc.log_seq == nullptr) return;
  if (ending) {
    insert_err_log_seq(g_svc.log_seq, &entry);
    reset_log_seq(g_svc.log_seq);
  } else {
    insert_log_seq(g_svc.log_seq, &entry);
  }
}

// Heap block that the new thread owns; name has room for 15 characters plus the terminator, the
// limit that pthread_setname_np takes on Linux.
struct ServiceThread {
  void (*fn)(void*);
  void* arg;
  char name[16];
};

void* run_thread(void* arg) {
  // The block is freed when fn returns.
  const std::unique_ptr<ServiceThread> t(static_cast<ServiceThread*>(arg));
  pthread_setname_np(pthread_self(), t->name);
  t->fn(t->arg);
  return nullptr;
}

// A named thread with a 1 MB stack running fn(arg): joinable with its handle in
// *joinable, detached when joinable is null.
int start_thread(const char* name, void (*fn)(void*), void* arg, pthread_t* joinable) {
  // Longer names are cut to 15 characters; if pthread_create fails the thread never runs, so the
  // block is deleted here.
  auto* t = new (std::nothrow) ServiceThread{fn, arg, {}};
  if (t == nullptr) return UNI_MALLOC_FAILED;
  snprintf(t->name, sizeof t->name, "%s", name);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, joinable != nullptr ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_t tid;
  const int err = pthread_create(&tid, &attr, run_thread, t);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    PR_ERR("Create Thread Fails %d", err);
    delete t;
    return UNI_THRD_CREATE_FAILED;
  }
  if (joinable != nullptr) *joinable = tid;
  return 0;
}

}  // namespace

// Detached thread taking an argument, used for each session; nobody joins it.
int p2p_slot_thread_start(const char* name, void (*fn)(void*), void* arg) {
  return start_thread(name, fn, arg, nullptr);
}

// Joinable thread with no argument; its handle is later joined through __p2p_thread_exit.
int p2p_service_thread_start(const char* name, void (*fn)(void*), pthread_t* out) {
  return start_thread(name, fn, nullptr, out);
}

// A handle equal to P2P_NO_THREAD is logged and skipped instead of joined.
void __p2p_thread_exit(pthread_t thread) {
  if (thread == P2P_NO_THREAD) {
    PR_ERR("pthread [%d] exit error", -1);
    return;
  }
  pthread_join(thread, nullptr);
}

// Record layout: 4-byte magic at offset 0 read in host order, user name of up to 32 bytes at
// offset 8, password of up to 64 bytes at offset 40; each field needs its terminator inside its
// bytes.
bool p2p_login_record_ok(const char* rec, const zubo_ipc_p2p_auth_t& auth, int handle) {
  uint32_t magic = 0;
  memcpy(&magic, rec, 4);
  if (magic != P2P_MAGIC) {
    PR_ERR("session[%d] read data error mark[0x%x]", handle, magic);
    return false;
  }
  PR_DEBUG("compare passwd");
  const char* user = rec + 8;
  const char* password = rec + 40;
  const size_t user_len = strnlen(user, 32);
  const size_t pw_len = strnlen(password, 64);
  if (user_len == 32 || pw_len == 64 || auth.password[0] == '\0' || auth.local_key[0] == '\0') {
    PR_ERR("auth failed");  // a field without its terminator, or no device credentials
    return false;
  }
  const std::string digest = login_digest(auth);
  const bool user_ok = strcmp(user, auth.user) == 0;
  // The length check comes first, so the constant-time compare reads exactly 32 bytes from each;
  // only a 32-character password can match the digest.
  const bool pw_ok = pw_len == digest.size() && equal_const_time(password, digest.data(), digest.size());
  if (!user_ok || !pw_ok) {
    PR_ERR("auth failed");
    return false;
  }
  return true;
}

ipc_p2p_transfer_t* p2p_transfer() { return &g_svc; }
ipc_p2p_session_t* p2p_slots() { return g_slots.get(); }
P2pEventCb p2p_event_cb() { return g_event_cb; }
P2pTalkAudioCb p2p_talk_cb() { return g_talk_cb; }

void __p2p_watchdog_set_timing(uint32_t still_checks, uint32_t period_ms) {
  g_still_checks = still_checks;
  g_period_ms = period_ms;
}

// Example: both streams and def_live_mode 0 give mode 2; one stream, or any other default mode,
// gives 4.
uint32_t p2p_default_live_mode() { return (g_svc.both_streams == 1 && g_svc.def_live_mode == 0) ? 2 : 4; }

// Empty password or key fields are filled from storage on first use and kept in g_svc; the result
// is false while either is still empty after that.
bool p2p_current_auth(zubo_ipc_p2p_auth_t* out) {
  std::lock_guard lock(g_auth_mutex);
  if (g_svc.auth.password[0] == '\0') zubo_ipc_p2p_read_pw(g_svc.auth.password);
  if (g_svc.auth.local_key[0] == '\0') zubo_ipc_p2p_get_key(g_svc.auth.local_key);
  *out = g_svc.auth;
  return out->password[0] != '\0' && out->local_key[0] != '\0';
}

// ---- Maps --------------------------------------------------------------------

uint32_t __p2p_video_codec_trans(int32_t codec) {
  // Codecs 1..4 map to 17..20, e.g. 2 gives 18; anything else is logged and gives 18.
  if (codec >= 1 && codec <= 4) return static_cast<uint32_t>(16 + codec);
  if (codec >= 5 && codec <= 98) {
    PR_ERR("un likely");
  } else {
    PR_ERR("video type error[%d]", codec);
  }
  return 18;
}

uint32_t __p2p_audio_codec_trans(int32_t codec) {
  // Codecs 101..109 map to 129..137, e.g. 105 gives 133; anything else is logged and gives 129.
  if (codec >= 101 && codec <= 109) return static_cast<uint32_t>(codec + 28);
  if (codec >= 110 && codec <= 198) {
    PR_ERR("un likely");
  } else {
    PR_ERR("video type error[%d]", codec);
  }
  return 129;
}

uint32_t __p2p_audio_sample_trans(int32_t rate) {
  // The result is the rate's index in the table, e.g. 16000 gives 3; an unlisted rate gives 0.
  static constexpr int32_t kRates[] = {8000, 11000, 12000, 16000, 22000, 24000, 32000, 44000, 48000};
  for (uint32_t i = 0; i < sizeof(kRates) / sizeof(kRates[0]); ++i) {
    if (kRates[i] == rate) return i;
  }
  PR_ERR("not support type[%d]", rate);
  return 0;
}

// An unsupported width falls back to 1, the 16-bit code.
uint32_t __p2p_audio_databits_trans(int32_t bits) {
  if (bits == 8) return 0;
  if (bits == 16) return 1;
  PR_ERR("not support type[%d]", bits);
  return 1;
}

// Any value other than 0 or 1 falls back to 0, mono.
uint32_t __p2p_audio_channel_trans(int32_t channel) {
  if (channel == 0 || channel == 1) return static_cast<uint32_t>(channel);
  PR_ERR("not support type[%d]", channel);
  return 0;
}

// ---- Log sequence ------------------------------------------------------------

void p2p_seq_none(uint8_t id, bool ending) {
  LogSeqEntry e{};
  e.id = id;
  e.type = LOG_SEQ_NONE;
  seq_insert(e, ending);
}

void p2p_seq_num(uint8_t id, int32_t value, bool ending) {
  LogSeqEntry e{};
  e.id = id;
  e.type = LOG_SEQ_INT;
  e.value.int_value = value;
  seq_insert(e, ending);
}

void p2p_seq_text(uint8_t id, const char* text, bool ending) {
  LogSeqEntry e{};
  e.id = id;
  e.type = LOG_SEQ_STRING;
  // Longer text keeps only its first 16 characters; "v3 listen" fits whole.
  const size_t n = strnlen(text, 16);  // at most 16 characters
  memcpy(e.value.str_value, text, n);
  e.value.str_value[n] = '\0';
  seq_insert(e, ending);
}

// Posts the finished sequence to the log service; the two numbers are not used.
void p2p_err_log_seq_cb(LogSeq* seq, uint32_t, uint32_t) { log_serv_post_log_seq(seq); }

// ---- Library start -----------------------------------------------------------

int __p2p_v3_login_init() {
  // Prints the version one byte per part, most significant first; the signaling callbacks are
  // registered before the library is initialised.
  const uint32_t v = zubo_p2p_rtc_get_version();
  PR_NOTICE("P2P API Version: %u.%u.%u.%u\n", (v >> 24) & 0xff, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
  GwCntl* gw = get_gw_cntl();
  if (gw == nullptr) {
    PR_ERR("unlikely error");
    return -1;
  }
  zubo_ipc_set_rtc_signaling_cb(gw_p2p_mqtt_data_cb);
  lan_ipc_frm_register_cb(lan_p2p_frm_data_cb);
  GetMotoMqttInstance();
  rtc_options_t opt{};
  snprintf(opt.local_id, 27, "%s", gw->gw_if.id);
  opt.signaling = zubo_p2p_rtc_signaling_cb;
  opt.moto_signaling = zubo_p2p_rtc_moto_signaling_cb;
  opt.lan_signaling = zubo_p2p_lan_signaling_cb;
  opt.log = zubo_p2p_rtc_log_cb;
  opt.auth = zubo_p2p_rtc_auth;
  AesHwCbs hw{};
  aes_get_hw_cbs(&hw);
  // Hardware AES callbacks are passed only when both create and destroy exist; otherwise the
  // library gets none.
  if (hw.create != nullptr && hw.destroy != nullptr) {
    opt.cb.aes.create = zubo_p2p_hw_aes_create;
    opt.cb.aes.on_destroy = zubo_p2p_hw_aes_destroy;
    opt.cb.aes.on_encrypt = zubo_p2p_hw_aes_encrypt;
    opt.cb.aes.on_decrypt = zubo_p2p_hw_aes_decrypt;
  } else {
    PR_NOTICE("no encrypt");
  }
  opt.max_channel_number = 4;
  opt.max_session_number = g_svc.max_sessions;
  static constexpr int32_t kSend[4] = {4096, 132422, 132422, 132422};
  static constexpr int32_t kRecv[4] = {4096, 1024, 32768, 1024};
  for (int ch = 0; ch < 4; ++ch) {
    opt.max_send_buffer_size[ch] = kSend[ch];
    opt.max_recv_buffer_size[ch] = kRecv[ch];
  }
  opt.video_bitrate_kbps = g_svc.media[P2P_MT_BITRATE];
  if (zubo_p2p_rtc_init(&opt) != 0) {
    PR_ERR("mqtt p2p init failed");
    return -2;
  }
  // Set before the listen thread starts, so stop_library can undo a started library; the
  // thread-failure path below clears it again.
  g_library_started = true;
  g_svc.listen_run = 1;
  if (p2p_service_thread_start("p2p_mqtt", listen_sessions, &g_svc.listen_thread) != 0) {
    PR_ERR("create mqtt p2p listen task failed");
    g_svc.listen_run = 0;
    zubo_p2p_rtc_deinit();
    g_library_started = false;
    return -3;
  }
  PR_NOTICE("_mqtt_p2p_listen_sessions create");
  const int32_t ability = zubo_p2p_rtc_get_ability();
  zubo_ipc_skill_enable(IPC_SKILL_P2P, &ability);
  return 0;
}

// ---- Init --------------------------------------------------------------------

int zubo_ipc_tranfser_init(const P2pTransferInitParam* param) {
  // The callbacks and WebRTC audio are set up before the already-inited check, so they run on
  // every call.
  if (param == nullptr || param->on_talk_audio == nullptr || param->on_event == nullptr) {
    PR_ERR("Input Is Illegal\n");
    return -2;
  }
  g_talk_cb = param->on_talk_audio;
  g_event_cb = param->on_event;
  const int32_t webrtc_skill = 51;
  zubo_ipc_skill_enable(IPC_SKILL_WEBRTC, &webrtc_skill);
  p2p_webrtc_audio_init(param->on_talk_audio, param->on_event, &param->media);
  if (g_svc.inited.load() == 1) {
    PR_ERR("The Transfer Module Is Inited\n");
    return -1;
  }
  // Waits up to 1000 × 30 ms = 30 s for the gateway to be activated, then goes on anyway.
  for (int i = 0; i < 1000; ++i) {
    if (zubo_iot_get_gw_stat() == kGwActivated) {
      PR_DEBUG("gw actived");
      break;
    }
    uni_system_sleep(30);
  }
  p2p_streamer_setup(param->on_event, param->on_talk_audio, &param->media);

  reset_service();
  if (g_svc.log_seq == nullptr) {
    if (const int rc = create_log_seq("p2p_mod", p2p_err_log_seq_cb, &g_svc.log_seq); rc != 0) {
      PR_ERR("p2p log seq <http> fail..%d", rc);
      g_svc.log_seq = nullptr;
    }
  }
  // Example: 40 clients are cut to 30, and then to P2P_MAX_SLOTS when that is smaller; the
  // watchdog's per-slot arrays rely on this bound.
  uint32_t wanted = static_cast<uint32_t>(param->max_client_num);
  if (wanted > kMaxRequested) {
    PR_NOTICE("user set client count too big ,set to default");
    wanted = kMaxRequested;
  }
  if (wanted > P2P_MAX_SLOTS) {
    PR_NOTICE("client count %u above the %u ring-buffer users, set to %u", wanted, P2P_MAX_SLOTS, P2P_MAX_SLOTS);
    wanted = P2P_MAX_SLOTS;
  }
  g_svc.max_sessions = wanted;
  fill_media_table(*param);
  if (const int rc = make_slots(); rc != 0) {
    free_slots();
    return rc;
  }

  {
    // The credentials are fetched outside the lock and stored under it.
    zubo_ipc_p2p_auth_t auth{};
    zubo_ipc_get_p2p_auth(&auth);
    std::lock_guard lock(g_auth_mutex);
    g_svc.auth = auth;
  }
  zubo_ipc_check_p2p_auth_update();
  zubo_ipc_p2p_auth_param_t auth_param{};
  int rc = -1;
  // Up to three tries, 100 ms apart.
  for (int i = 0; i < 3; ++i) {
    rc = zubo_ipc_p2p_get_auth_param(&auth_param);
    if (rc == 0) break;
    uni_system_sleep(100);
  }
  if (rc != 0) {
    p2p_seq_text(1, "auth failed", true);
    PR_ERR("get p2p auth info failed");
    free_slots();
    return rc;
  }
  snprintf(g_svc.p2p_id, sizeof(g_svc.p2p_id), "%s", auth_param.p2p_id);
  snprintf(g_svc.cred1, sizeof(g_svc.cred1), "%s", auth_param.p2p_key);
  snprintf(g_svc.cred2, sizeof(g_svc.cred2), "%s", auth_param.init_str);
  PR_NOTICE("support p2p type = %d", auth_param.type);
  p2p_seq_num(2, auth_param.type, false);
  // The P2P library and listen thread start only when the auth type has the own-P2P bit; a library
  // failure is logged but init goes on.
  if ((auth_param.type & P2P_AUTH_TYPE_OWN) != 0) {
    const int lib = __p2p_v3_login_init();
    if (lib != 0) {
      PR_ERR("p2p v3 init failed");
      p2p_seq_num(4, lib, true);
    } else {
      PR_NOTICE("p2p v3 init ok");
      p2p_seq_num(4, 0, false);
    }
  }

  // A failure unwinds what started before it, the listen thread and library first, then the slots.
  if (p2p_speaker_start() != 0) {
    PR_ERR("speaker start failed");
    p2p_seq_none(5, true);
    g_svc.speaker_run = 0;
    stop_library();
    free_slots();
    return -1;
  }
  g_svc.watchdog_run = 1;
  rc = p2p_service_thread_start("p2p_detech", session_detech, &g_svc.watchdog_thread);
  if (rc != 0) {
    PR_ERR("create p2p session detech task failed");
    p2p_seq_none(6, true);
    g_svc.watchdog_run = 0;
    // The speaker thread is joined as well, since it already runs.
    stop_thread(g_svc.speaker_run, g_svc.speaker_thread);
    stop_library();
    free_slots();
    return rc;
  }
  PR_NOTICE("__p2p_session_detech create");
  // Set last, so close, secret mode, quit and the session counts refuse to run until the service
  // is fully started.
  g_svc.inited = 1;
  p2p_seq_none(7, true);
  return 0;
}

// Occupied slots plus the WebRTC and streamer sessions; -1 before init.
int zubo_ipc_get_alive_session_cnt() {
  if (g_svc.inited.load() != 1) return -1;
  int count = 0;
  for (uint32_t i = 0; i < g_svc.max_sessions; ++i) {
    if (g_slots[i].state.load() != P2P_SLOT_FREE) ++count;
  }
  return count + p2p_webrtc_alive_cnt() + p2p_streamer_alive_cnt();
}

// ---- Functions without a caller in this system ------------------------------

int zubo_ipc_tranfser_close() {
  // Only asks each open session's command thread to close it and returns without waiting.
  if (g_svc.inited.load() != 1) {
    PR_ERR("The Transfer Module not Inited\n");
    return -1;
  }
  for (uint32_t i = 0; i < g_svc.max_sessions; ++i) {
    ipc_p2p_session_t& slot = g_slots[i];
    if (slot.state.load() == P2P_SLOT_FREE) continue;
    PR_NOTICE("user close session[%d]", slot.handle.load());
    if (slot.open.load() == 1) {
      slot.close_reason = P2P_CLOSE_USER;
      slot.cmd_run = 2;
    }
  }
  p2p_seq_text(44, "p2p_close", true);
  return 0;
}

// Open sessions are closed and the mode is stored, so from then on the listen thread closes every
// new non-WebRTC session.
int zubo_ipc_tranfser_secret_mode(int mode) {
  if (g_svc.inited.load() != 1) {
    PR_ERR("The Transfer Module not Inited\n");
    return -1;
  }
  PR_NOTICE("set secret mode [%d]", mode);
  for (uint32_t i = 0; i < g_svc.max_sessions; ++i) {
    ipc_p2p_session_t& slot = g_slots[i];
    if (slot.state.load() == P2P_SLOT_FREE || slot.open.load() != 1) continue;
    PR_NOTICE("user close session[%d]", slot.handle.load());
    slot.close_reason = P2P_CLOSE_SECRET_SET;
    slot.cmd_run = 2;
  }
  g_svc.secret_mode = mode;
  p2p_streamer_secret_mode(mode);
  zubo_ipc_webrtc_set_private_mode(mode != 0 ? 1 : 0);  // 1 also stops the running WebRTC sessions
  PR_NOTICE("set secret mode over");
  p2p_seq_num(43, mode, true);
  return 0;
}

// Watchdog first so it asks for no more closes, then the speaker, then the listen thread, whose
// join also waits for the login threads, so no slot is taken after this point.
int zubo_ipc_tranfser_quit() {
  if (g_svc.inited.load() != 1) {
    PR_ERR("The Transfer Module Is Not Inited");
    return -1;
  }
  PR_DEBUG("step");
  stop_thread(g_svc.watchdog_run, g_svc.watchdog_thread);
  stop_thread(g_svc.speaker_run, g_svc.speaker_thread);
  stop_listen();
  for (uint32_t i = 0; i < g_svc.max_sessions; ++i) {
    ipc_p2p_session_t& slot = g_slots[i];
    // A slot is skipped only when it is free and no command thread still runs on it.
    if (slot.state.load() == P2P_SLOT_FREE && slot.cmd_running.load() == 0) continue;
    if (slot.open.load() == 1) slot.close_reason = P2P_CLOSE_QUIT;
    slot.cmd_run = 2;
    // Logs about every 3 s (100 polls × 30 ms) while it waits.
    for (int polls = 1; slot.cmd_running.load() != 0; ++polls) {
      uni_system_sleep(30);
      if (polls % 100 == 0) PR_NOTICE("wait for proc task exit...");
    }
  }
  // A command thread clears its running flag before it resets its slot.
  while (p2p_session_threads() != 0) uni_system_sleep(10);
  p2p_seq_text(45, "p2p_quit", true);
  {
    // The sequence is released under the sequence mutex, so any later log call finds it null and
    // drops its entry.
    std::lock_guard lock(g_seq_mutex);
    release_log_seq(g_svc.log_seq);
    g_svc.log_seq = nullptr;
  }
  free_slots();
  zubo_p2p_rtc_deinit();
  g_library_started = false;
  reset_service();
  return 0;
}

// When not inited the call succeeds with count 0 and a null list.
int zubo_ipc_get_client_conn_info(uint32_t* count, uint32_t** list) {
  if (count == nullptr || list == nullptr) {
    PR_ERR("input param error");
    return -2;
  }
  *list = nullptr;
  if (g_svc.inited.load() != 1) {
    PR_ERR("p2p quit or not init");
    *count = 0;
    return 0;
  }
  uint32_t occupied = 0;
  for (uint32_t i = 0; i < g_svc.max_sessions; ++i) {
    if (g_slots[i].state.load() != P2P_SLOT_FREE) ++occupied;
  }
  PR_DEBUG("cnt[%u]cnt2[%d]", occupied, g_svc.online_sessions.load());
  *count = occupied;
  if (occupied == 0) return 0;
  // Two 32-bit words per occupied slot, e.g. 3 slots give 24 bytes, zeroed; the caller owns the
  // buffer.
  auto* out = static_cast<uint32_t*>(Malloc(occupied * 2 * sizeof(uint32_t)));
  if (out == nullptr) {
    PR_ERR("malloc failed [%u]", occupied);
    return -3;
  }
  memset(out, 0, occupied * 2 * sizeof(uint32_t));
  *list = out;
  return 0;
}
