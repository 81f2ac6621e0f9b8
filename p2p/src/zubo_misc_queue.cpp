// Thread-safe message queue.
#include "p2p/src/zubo_misc_queue.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "p2p/src/zubo_log.h"
#include "p2p/src/zubo_misc.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_misc"

namespace {

// Message records a queue keeps for reuse: producer and consumer run on different
// threads, so records freed by one would otherwise be allocated anew by the other.
constexpr int kSpareRecords = 64;

// One message; its copy is a separate block.
struct Msg {
  Msg* next;
  int topic;
  int length;  // bytes not yet delivered
  int offset;  // bytes delivered from the front
  uint8_t* data;
  uint8_t* bytes() { return data; }
};

void free_msg(Msg* m) {
  free(m->data);
  free(m);
}

void free_chain(Msg* m) {
  while (m != nullptr) {
    Msg* next = m->next;
    free_msg(m);
    m = next;
  }
}

void free_chain_records(Msg* m) {
  while (m != nullptr) {
    Msg* next = m->next;
    free(m);
    m = next;
  }
}

}  // namespace

struct zubo_p2p_msg_queue_t {
  Msg* head = nullptr;
  Msg* tail = nullptr;
  Msg* spare = nullptr;          // records for reuse, linked through next
  std::atomic<int> spares{0};    // changed under the mutex, read before it as a hint
  std::mutex mutex;
  std::condition_variable cond;
  int total = 0;
  int closed = 0;
};

namespace {

// Delivers the head message; the caller holds the mutex and the queue is not empty.
// A copy delivered whole is freed here, under the mutex: freed after its release,
// in parallel with the producer's next allocations, the copies cost thousands of
// first-touch page faults per 100 000 messages as the heap kept growing (a few
// hundred this way).
int deliver(zubo_p2p_msg_queue_t* q, int* topic, void* buf, int* length) {
  Msg* m = q->head;
  if (topic != nullptr) *topic = m->topic;
  int n = *length < 0 ? 0 : *length;
  if (n < m->length) {
    memcpy(buf, m->bytes() + m->offset, static_cast<size_t>(n));
    m->offset += n;
    m->length -= n;
  } else {
    n = m->length;
    if (n > 0) memcpy(buf, m->bytes() + m->offset, static_cast<size_t>(n));
    q->head = m->next;
    if (q->head == nullptr) q->tail = nullptr;
    free(m->data);
    if (q->spares < kSpareRecords) {
      m->next = q->spare;
      q->spare = m;
      ++q->spares;
    } else {
      free(m);
    }
    *length = n;
  }
  q->total -= n;
  q->cond.notify_one();
  return n;
}

}  // namespace

zubo_p2p_msg_queue_t* zubo_p2p_msg_queue_create() { return new (std::nothrow) zubo_p2p_msg_queue_t; }

int zubo_p2p_msg_queue_put(zubo_p2p_msg_queue_t* q, int topic, const void* data, int length) {
  if (q == nullptr || length < 0 || length > ZUBO_P2P_MSG_MAX || (data == nullptr && length > 0)) return 0;
  auto* copy = static_cast<uint8_t*>(malloc(length > 0 ? static_cast<size_t>(length) : 1));
  if (copy == nullptr) return 0;
  if (length > 0) memcpy(copy, data, static_cast<size_t>(length));
  // A producer running ahead of its consumer finds no spare record: make one
  // before taking the mutex rather than under it.
  Msg* m = q->spares.load(std::memory_order_relaxed) == 0 ? static_cast<Msg*>(malloc(sizeof(Msg))) : nullptr;
  std::unique_lock lock(q->mutex);
  if (m == nullptr && q->spare != nullptr) {
    m = q->spare;
    q->spare = m->next;
    --q->spares;
  }
  if (m == nullptr) {
    lock.unlock();
    m = static_cast<Msg*>(malloc(sizeof(Msg)));
    if (m == nullptr) {
      free(copy);
      return 0;
    }
    lock.lock();
  }
  m->next = nullptr;
  m->topic = topic;
  m->length = length;
  m->offset = 0;
  m->data = copy;
  if (q->closed) {
    lock.unlock();
    free_msg(m);
    return -1;
  }
  if (q->tail != nullptr) {
    q->tail->next = m;
  } else {
    q->head = m;
  }
  q->tail = m;
  q->total += length;
  q->cond.notify_one();
  return length;
}

int zubo_p2p_msg_queue_get(zubo_p2p_msg_queue_t* q, int* topic, void* buf, int* length) {
  std::unique_lock lock(q->mutex);
  q->cond.wait(lock, [q] { return q->closed || q->head != nullptr; });
  if (q->closed) return -1;
  return deliver(q, topic, buf, length);
}

int zubo_p2p_msg_queue_try_get(zubo_p2p_msg_queue_t* q, int* topic, void* buf, int* length) {
  std::lock_guard lock(q->mutex);
  if (q->closed) return -1;
  if (q->head == nullptr) return 0;
  return deliver(q, topic, buf, length);
}

int zubo_p2p_msg_queue_get_timeout(zubo_p2p_msg_queue_t* q, int* topic, void* buf, int* length, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  std::unique_lock lock(q->mutex);
  q->cond.wait_until(lock, deadline, [q] { return q->closed || q->head != nullptr; });
  if (q->closed) return -1;
  if (q->head == nullptr) {
    *length = 0;
    return 0;
  }
  return deliver(q, topic, buf, length);
}

int zubo_p2p_msg_queue_size(zubo_p2p_msg_queue_t* q) {
  std::lock_guard lock(q->mutex);
  return q->total;
}

void zubo_p2p_msg_queue_close(zubo_p2p_msg_queue_t* q) {
  if (q == nullptr) return;
  std::lock_guard lock(q->mutex);
  q->closed = 1;
  q->cond.notify_all();
}

void zubo_p2p_msg_queue_destroy(zubo_p2p_msg_queue_t* q) {
  if (q == nullptr) return;
  free_chain(q->head);
  free_chain_records(q->spare);
  if (q->total != 0) P2P_LOG_ERROR("destroy msg, remain size = %d\n", q->total);
  delete q;
}

int zubo_p2p_msg_queue_take_all(zubo_p2p_msg_queue_t* q, zubo_p2p_msg_queue_t* out) {
  Msg* dropped = nullptr;
  {
    std::scoped_lock lock(q->mutex, out->mutex);
    if (q->closed) return -1;
    dropped = out->head;
    out->head = q->head;
    out->tail = q->tail;
    out->total = q->total;
    q->head = q->tail = nullptr;
    q->total = 0;
    q->cond.notify_one();
    out->cond.notify_one();
  }
  free_chain(dropped);
  return 0;
}

int zubo_p2p_msg_queue_put_log(zubo_p2p_msg_queue_t* q, int topic, const char* type, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  const int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string context(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(context.data(), context.size() + 1, fmt, ap);
  va_end(ap);

  char stamp[64];
  zubo_p2p_misc_log_time(stamp, sizeof(stamp));
  cJSON* obj = cJSON_CreateObject();
  if (obj == nullptr) return 0;
  int rc = 0;
  if (cJSON_AddStringToObject(obj, "type", type) != nullptr &&
      cJSON_AddStringToObject(obj, "time", stamp) != nullptr &&
      cJSON_AddStringToObject(obj, "context", context.c_str()) != nullptr) {
    if (char* text = cJSON_PrintUnformatted(obj); text != nullptr) {
      rc = zubo_p2p_msg_queue_put(q, topic, text, static_cast<int>(strlen(text)));
      cJSON_free(text);
    }
  }
  cJSON_Delete(obj);
  return rc;
}
