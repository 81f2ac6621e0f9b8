#pragma once
// Deferred destruction for objects whose owner may destroy them from inside one of
// their own callbacks: every entry from outside (libuv callback, public call that
// calls back) holds a guard; destroy while a guard is held only marks the object,
// and the last guard to leave finishes it.

// Embedded in the object as `zubo_p2p_busy_t busy;`.
struct zubo_p2p_busy_t {
  int depth;    // guards held
  int closing;  // destroy was asked while busy: no more callbacks to the owner
};

template <typename T>
class zubo_p2p_busy_guard {
 public:
  zubo_p2p_busy_guard(T* obj, void (*finish)(T*)) : obj_(obj), finish_(finish) { ++obj_->busy.depth; }
  ~zubo_p2p_busy_guard() {
    if (--obj_->busy.depth == 0 && obj_->busy.closing) finish_(obj_);
  }
  zubo_p2p_busy_guard(const zubo_p2p_busy_guard&) = delete;
  zubo_p2p_busy_guard& operator=(const zubo_p2p_busy_guard&) = delete;

 private:
  T* obj_;
  void (*finish_)(T*);
};

// Destroys now when idle, else marks the object for its last guard; 0 either way.
template <typename T>
int zubo_p2p_busy_destroy(T* obj, void (*finish)(T*)) {
  if (obj->busy.depth > 0) {
    obj->busy.closing = 1;
  } else {
    finish(obj);
  }
  return 0;
}
