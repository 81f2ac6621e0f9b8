// Threads of the runtime and the delete manager that frees finished threads in
// the order their deletion was requested.
#include "zubo_adapter/uni_thread.h"

#include <pthread.h>

#include <cstring>
#include <mutex>

#include "zubo_adapter/mem_pool.h"
#include "zubo_adapter/uni_log.h"

// node must stay the first member, because the delete manager casts a list link straight to a
// record; state is read and written under the manager's mutex.
struct ThrdRecord {
  UniListHead node;  // link in the delete list
  pthread_t tid;
  int32_t state;
  ThrdFunc func;
  void* arg;
  ThrdCallback enter;
  ThrdCallback exit;
  char name[THRD_NAME_MAX + 1];
};

namespace {

// How often a thread whose function has returned checks whether its deletion was requested.
constexpr uint32_t kFinishedPollMs = 200;

struct ThrdDelMgr {
  UniListHead del_list;
  MutexHandle mutex;
};

ThrdDelMgr* g_del_mgr = nullptr;
std::once_flag g_del_mgr_once;

// Runs once through call_once; if it fails, g_del_mgr stays null and every CreateAndStart returns
// UNI_COM_ERROR.
void __cr_and_init_del_thrd_mag() {
  PR_DEBUG("Init Thread Del Mgr");
  auto* mgr = static_cast<ThrdDelMgr*>(Malloc(sizeof(ThrdDelMgr)));
  if (mgr == nullptr) {
    PR_ERR("Malloc Del Mgr Fails");
    return;
  }
  uni_list_init(&mgr->del_list);
  if (CreateMutexAndInit(&mgr->mutex) != UNI_OK) {
    PR_ERR("Create Mutex Fails");
    Free(mgr);
    return;
  }
  g_del_mgr = mgr;
}

void set_state(ThrdRecord* rec, int32_t state) {
  MutexGuard lock(g_del_mgr->mutex);
  rec->state = state;
}

void __inner_del_thread(pthread_t tid) {
  PR_DEBUG("real delete thread:0x%lx", static_cast<unsigned long>(tid));
}

// Frees records from the head of the delete list while they are FINISHED and stops at the first
// one that is not, so records go in request order and a thread still running holds back the ones
// queued after it.
void __free_all_del_thrd_node() {
  if (g_del_mgr == nullptr) return;
  MutexLock(g_del_mgr->mutex);
  while (!uni_list_empty(&g_del_mgr->del_list)) {
    PR_DEBUG("del list not empty...deleting");
    auto* rec = reinterpret_cast<ThrdRecord*>(g_del_mgr->del_list.next);
    if (rec->state != THRD_STA_FINISHED) {
      PR_DEBUG("Thread:%s is still running..", rec->name);
      break;
    }
    PR_DEBUG("Final Free Thread:%s", rec->name);
    const pthread_t tid = rec->tid;
    uni_list_del(&rec->node);
    Free(rec);
    // The lock is dropped around the per-thread delete step, so that step runs outside the mutex.
    MutexUnLock(g_del_mgr->mutex);
    __inner_del_thread(tid);
    MutexLock(g_del_mgr->mutex);
  }
  MutexUnLock(g_del_mgr->mutex);
}

void* __WrapRunFunc(void* p) {
  auto* rec = static_cast<ThrdRecord*>(p);
  // Each new thread first frees any finished threads left waiting on the list.
  __free_all_del_thrd_node();
  pthread_setname_np(pthread_self(), rec->name);
  if (rec->enter != nullptr) {
    PR_DEBUG("enter Thread:%s func call", rec->name);
    rec->enter();
  }
  PR_DEBUG("Thread:%s Exec Start. Set to Running Status", rec->name);
  {
    // The state becomes RUNNING only after the enter callback, so DeleteThrdHandle fails until
    // then.
    MutexGuard lock(g_del_mgr->mutex);
    rec->tid = pthread_self();
    rec->state = THRD_STA_RUNNING;
  }
  // After func returns, the loop below polls every 200 ms until DeleteThrdHandle marks the thread
  // DELETING; a thread never deleted stays parked there and its exit callback never runs.
  rec->func(rec->arg);

  while (GetThrdSta(rec) != THRD_STA_DELETING) uni_system_sleep(kFinishedPollMs);

  if (rec->exit != nullptr) {
    PR_DEBUG("exit Thread:%s func call", rec->name);
    rec->exit();
  }
  PR_DEBUG("Thread:%s Exec Finish. Set to Delete Status", rec->name);
  set_state(rec, THRD_STA_FINISHED);
  // rec must not be touched after this: once it is FINISHED, this sweep or another thread's sweep
  // may free it.
  __free_all_del_thrd_node();  // may free rec itself
  return nullptr;
}

}  // namespace

int CreateAndStart(ThrdHandle* out, ThrdCallback enter, ThrdCallback exit, ThrdFunc func,
                   void* arg, const ThrdParam* param) {
  std::call_once(g_del_mgr_once, __cr_and_init_del_thrd_mag);
  if (out == nullptr || func == nullptr || param == nullptr) {
    PR_DEBUG("Invalid Param");
    return UNI_INVALID_PARM;
  }
  if (g_del_mgr == nullptr) return UNI_COM_ERROR;
  auto* rec = static_cast<ThrdRecord*>(Malloc(sizeof(ThrdRecord)));
  if (rec == nullptr) {
    PR_DEBUG("Malloc Thread Mgr Fails");
    return UNI_MALLOC_FAILED;
  }
  // Zeroing keeps name terminated, since strncpy writes at most THRD_NAME_MAX of its THRD_NAME_MAX
  // + 1 bytes.
  memset(rec, 0, sizeof(*rec));
  rec->state = THRD_STA_CREATED;
  rec->func = func;
  rec->arg = arg;
  rec->enter = enter;
  rec->exit = exit;
  if (param->thrdname != nullptr) strncpy(rec->name, param->thrdname, THRD_NAME_MAX);
  *out = rec;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The thread is detached, so nothing joins it; the delete manager frees its record instead.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int err = pthread_create(&tid, &attr, __WrapRunFunc, rec);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    PR_ERR("Create Thread Fails %d", err);
    // The thread never started, so the record is freed here and *out is cleared.
    Free(rec);
    *out = nullptr;
    return UNI_THRD_CREATE_FAILED;
  }
  return UNI_OK;
}

int GetThrdSta(ThrdHandle thrd) {
  if (thrd == nullptr) {
    PR_DEBUG("Invalid Param");
    return UNI_COM_ERROR;
  }
  // The state is read under the manager's mutex, which every state change also holds.
  MutexGuard lock(g_del_mgr->mutex);
  return thrd->state;
}

int DeleteThrdHandle(ThrdHandle thrd) {
  if (thrd == nullptr) {
    PR_DEBUG("Invalid Param");
    return UNI_INVALID_PARM;
  }
  PR_DEBUG("Delete Thread:%s", thrd->name);
  MutexGuard lock(g_del_mgr->mutex);
  if (thrd->state != THRD_STA_RUNNING) return UNI_COM_ERROR;  // not started yet, or already on the list
  PR_DEBUG("Add Thread:%s To Delete List", thrd->name);
  // DELETING releases the thread's wait loop, and the tail insert makes sweeps free records in the
  // order deletion was requested.
  thrd->state = THRD_STA_DELETING;
  uni_list_add_tail(&thrd->node, &g_del_mgr->del_list);
  return UNI_OK;
}
