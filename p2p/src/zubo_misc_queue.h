#pragma once
// Thread-safe queue of copied messages, each with a topic chosen by its producer.
#include <cstdarg>

struct zubo_p2p_msg_queue_t;

// Largest message a queue takes.
inline constexpr int ZUBO_P2P_MSG_MAX = 204800;

// New empty open queue; none when memory is short.
zubo_p2p_msg_queue_t* zubo_p2p_msg_queue_create();
// length when queued; 0 when length is negative or above ZUBO_P2P_MSG_MAX or no
// copy can be made; -1 when the queue is closed.
int zubo_p2p_msg_queue_put(zubo_p2p_msg_queue_t* q, int topic, const void* data, int length);
// Delivers the head message: the whole of it when it fits *length (which becomes
// its length), else exactly *length bytes taken from its front (the rest stays at
// the head). Waits for a message; -1 when closed, else the delivered length.
int zubo_p2p_msg_queue_get(zubo_p2p_msg_queue_t* q, int* topic, void* buf, int* length);
// As get without waiting: 0 when empty (length untouched).
int zubo_p2p_msg_queue_try_get(zubo_p2p_msg_queue_t* q, int* topic, void* buf, int* length);
// As get, waiting at most ms on the monotonic clock: 0 with *length 0 when still empty.
int zubo_p2p_msg_queue_get_timeout(zubo_p2p_msg_queue_t* q, int* topic, void* buf, int* length, int ms);
// Bytes queued.
int zubo_p2p_msg_queue_size(zubo_p2p_msg_queue_t* q);
// Marks the queue closed and wakes every waiter.
void zubo_p2p_msg_queue_close(zubo_p2p_msg_queue_t* q);
// Frees the queue and what it still holds.
void zubo_p2p_msg_queue_destroy(zubo_p2p_msg_queue_t* q);
// Moves every message of q into out, replacing what out held; -1 when q is closed.
int zubo_p2p_msg_queue_take_all(zubo_p2p_msg_queue_t* q, zubo_p2p_msg_queue_t* out);
// Puts {"type": type, "time": stamp, "context": formatted text} with the topic; the
// put result, or 0 when the record cannot be built.
int zubo_p2p_msg_queue_put_log(zubo_p2p_msg_queue_t* q, int topic, const char* type, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
