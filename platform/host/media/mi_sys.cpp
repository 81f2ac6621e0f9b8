// Host media system: bindings between block ports with frame-rate control,
// user queues of output ports and the PTS clock.
#include <atomic>
#include <deque>
#include <map>
#include <tuple>
#include <vector>

#include "platform/host/media/media_graph.h"

namespace media {
namespace {

using PortKey = std::tuple<int, MI_U32, MI_U32, MI_U32>;

// A tuple of module, device, channel and port, ordered so it can key a std::map.
PortKey key_of(const MI_SYS_ChnPort_t& p) { return {p.eModId, p.u32DevId, p.u32ChnId, p.u32PortId}; }

// One bound pair of ports with its frame-rate ratio; credit carries the remainder from one picture
// to the next.
struct Binding {
  MI_SYS_ChnPort_t src;
  MI_SYS_ChnPort_t dst;
  MI_U32 src_rate;
  MI_U32 dst_rate;
  MI_U32 credit;  // frame-rate control: a picture passes each time it reaches src_rate
};

// user_depth is how many of the newest pictures the caller can fetch. buf_depth caps how many may
// be taken and not yet put back before new pictures stop being queued.
struct PortQueue {
  MI_U32 user_depth = 0;
  MI_U32 buf_depth = 0;
  std::deque<FramePtr> ready;
  MI_U32 out = 0;  // pictures taken and not yet put back
};

// Keeps a taken picture referenced, and remembers its port, until PutBuf.
struct TakenBuf {
  PortKey port;
  FramePtr frame;
};

struct SysState {
  std::mutex mutex;
  // Atomic so that sys_ready can read it without the graph mutex.
  std::atomic<bool> ready{false};
  // Added to the monotonic clock to form the PTS. InitPtsBase sets it without taking the mutex.
  std::atomic<int64_t> pts_offset{0};
  std::vector<Binding> bindings;
  std::map<PortKey, PortQueue> ports;
  std::map<MI_SYS_BUF_HANDLE, TakenBuf> taken;
  // Starts at 1, so handle 0 is never issued.
  MI_SYS_BUF_HANDLE next_handle = 1;
};

// Lives for the whole process: block threads may still run while it exits.
SysState& sys() {
  static SysState* s = new SysState;
  return *s;
}

// Microseconds since the steady clock's epoch, unaffected by wall-clock changes.
int64_t monotonic_us(std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now()) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

using InputFn = void (*)(const MI_SYS_ChnPort_t&, const FramePtr&);

// Blocks that take pictures from a binding.
InputFn input_of(MI_ModuleId_e module) {
  switch (module) {
    case E_MI_MODULE_ID_VPE: return vpe_input;
    case E_MI_MODULE_ID_DIVP: return divp_input;
    case E_MI_MODULE_ID_VENC: return venc_input;
    default: return nullptr;
  }
}

// Ports that may feed a binding or a user queue.
bool is_source(MI_ModuleId_e module) {
  return module == E_MI_MODULE_ID_VIF || module == E_MI_MODULE_ID_VPE || module == E_MI_MODULE_ID_DIVP;
}

bool same_port(const MI_SYS_ChnPort_t& a, const MI_SYS_ChnPort_t& b) { return key_of(a) == key_of(b); }

// Example with src 30 and dst 10: credit goes 10 (dropped), 20 (dropped), then 30, which passes
// and falls back to 0. One picture in three passes. A zero dst_rate, or a source no faster than
// the destination, passes every picture.
bool passes(Binding& b) {
  if (b.dst_rate == 0 || b.src_rate <= b.dst_rate) return true;
  b.credit += b.dst_rate;
  if (b.credit < b.src_rate) return false;
  b.credit -= b.src_rate;
  return true;
}

}  // namespace

std::mutex& graph_mutex() { return sys().mutex; }

bool sys_ready() { return sys().ready; }

// Feeds the port's user queue first, then every binding whose source is this port, in binding
// order. A picture is queued only when the port has a user depth and fewer than buf_depth pictures
// are taken out. The queue then keeps only the newest user_depth pictures.
void port_output(const MI_SYS_ChnPort_t& src, const FramePtr& frame) {
  SysState& s = sys();
  auto q = s.ports.find(key_of(src));
  if (q != s.ports.end() && q->second.user_depth > 0 && q->second.out < q->second.buf_depth) {
    q->second.ready.push_back(frame);
    while (q->second.ready.size() > q->second.user_depth) q->second.ready.pop_front();
  }
  for (Binding& b : s.bindings) {
    // input_of is non-null here because BindChnPort2 only accepts destinations that have an input
    // function.
    if (same_port(b.src, src) && passes(b)) input_of(b.dst.eModId)(b.dst, frame);
  }
}

// Drops the queued pictures of every port of one channel. Pictures already taken stay referenced
// in taken until PutBuf.
void ports_forget(MI_ModuleId_e module, MI_U32 dev, MI_U32 chn) {
  SysState& s = sys();
  for (auto& [key, q] : s.ports) {
    if (std::get<0>(key) == module && std::get<1>(key) == dev && std::get<2>(key) == chn) q.ready.clear();
  }
}

// Example: InitPtsBase(0) while the clock reads 5,000,000 sets the offset to -5,000,000, so one
// second later the PTS is 1,000,000.
MI_U64 pts_at(std::chrono::steady_clock::time_point t) {
  return static_cast<MI_U64>(monotonic_us(t) + sys().pts_offset);
}

MI_U64 pts_now() { return pts_at(std::chrono::steady_clock::now()); }

}  // namespace media

using media::err;
using media::sys;

// Only sets the ready flag; bindings and queues left from before are not touched.
MI_S32 MI_SYS_Init(void) {
  std::lock_guard lock(media::graph_mutex());
  sys().ready = true;
  return MI_SUCCESS;
}

// Drops all bindings, queues and outstanding handles. next_handle keeps counting, so old handle
// values are not issued again.
MI_S32 MI_SYS_Exit(void) {
  std::lock_guard lock(media::graph_mutex());
  auto& s = sys();
  s.ready = false;
  s.bindings.clear();
  s.ports.clear();
  s.taken.clear();
  return MI_SUCCESS;
}

// Bind type and parameter are ignored. Pictures reach the destination synchronously, inside
// port_output.
MI_S32 MI_SYS_BindChnPort2(const MI_SYS_ChnPort_t* pstSrc, const MI_SYS_ChnPort_t* pstDst,
                           MI_U32 u32SrcFrmrate, MI_U32 u32DstFrmrate, MI_SYS_BindType_e eBindType,
                           MI_U32 u32BindParam) {
  (void)eBindType;
  (void)u32BindParam;
  if (!pstSrc || !pstDst) return err(E_MI_MODULE_ID_SYS, E_MI_ERR_NULL_PTR);
  std::lock_guard lock(media::graph_mutex());
  auto& s = sys();
  if (!s.ready) return err(E_MI_MODULE_ID_SYS, E_MI_ERR_SYS_NOTREADY);
  if (!media::is_source(pstSrc->eModId) || !media::input_of(pstDst->eModId)) {
    return err(E_MI_MODULE_ID_SYS, E_MI_ERR_ILLEGAL_PARAM);
  }
  // A destination port takes pictures from one source only.
  for (const auto& b : s.bindings) {
    if (media::same_port(b.dst, *pstDst)) return err(E_MI_MODULE_ID_SYS, E_MI_ERR_EXIST);
  }
  // Credit starts at 0, so with 30 to 10 the third picture is the first to pass.
  s.bindings.push_back({*pstSrc, *pstDst, u32SrcFrmrate, u32DstFrmrate, 0});
  return MI_SUCCESS;
}

// Both ends must match. There is no ready check, so after MI_SYS_Exit has cleared the bindings
// this answers UNEXIST.
MI_S32 MI_SYS_UnBindChnPort(const MI_SYS_ChnPort_t* pstSrc, const MI_SYS_ChnPort_t* pstDst) {
  if (!pstSrc || !pstDst) return err(E_MI_MODULE_ID_SYS, E_MI_ERR_NULL_PTR);
  std::lock_guard lock(media::graph_mutex());
  auto& b = sys().bindings;
  for (auto it = b.begin(); it != b.end(); ++it) {
    if (media::same_port(it->src, *pstSrc) && media::same_port(it->dst, *pstDst)) {
      b.erase(it);
      return MI_SUCCESS;
    }
  }
  return err(E_MI_MODULE_ID_SYS, E_MI_ERR_UNEXIST);
}

MI_S32 MI_SYS_SetChnOutputPortDepth(const MI_SYS_ChnPort_t* pstChnPort, MI_U32 u32UserFrameDepth,
                                    MI_U32 u32BufQueueDepth) {
  if (!pstChnPort) return err(E_MI_MODULE_ID_SYS, E_MI_ERR_NULL_PTR);
  // user_depth may not exceed buf_depth. A user_depth of 0 stops pictures from being queued for
  // the caller.
  if (!media::is_source(pstChnPort->eModId) || u32UserFrameDepth > u32BufQueueDepth) {
    return err(E_MI_MODULE_ID_SYS, E_MI_ERR_ILLEGAL_PARAM);
  }
  std::lock_guard lock(media::graph_mutex());
  auto& s = sys();
  if (!s.ready) return err(E_MI_MODULE_ID_SYS, E_MI_ERR_SYS_NOTREADY);
  // operator[] creates the port's queue on first use, and shrinking the depth discards the oldest
  // queued pictures.
  auto& q = s.ports[media::key_of(*pstChnPort)];
  q.user_depth = u32UserFrameDepth;
  q.buf_depth = u32BufQueueDepth;
  while (q.ready.size() > q.user_depth) q.ready.pop_front();
  return MI_SUCCESS;
}

MI_S32 MI_SYS_ChnOutputPortGetBuf(const MI_SYS_ChnPort_t* pstChnPort, MI_SYS_BufInfo_t* pstBufInfo,
                                  MI_SYS_BUF_HANDLE* phHandle) {
  if (!pstChnPort || !pstBufInfo || !phHandle) return err(E_MI_MODULE_ID_SYS, E_MI_ERR_NULL_PTR);
  std::lock_guard lock(media::graph_mutex());
  auto& s = sys();
  if (!s.ready) return err(E_MI_MODULE_ID_SYS, E_MI_ERR_SYS_NOTREADY);
  auto key = media::key_of(*pstChnPort);
  auto q = s.ports.find(key);
  // Never blocks: an empty queue gives BUF_EMPTY at once.
  if (q == s.ports.end() || q->second.ready.empty()) return err(E_MI_MODULE_ID_SYS, E_MI_ERR_BUF_EMPTY);
  // The oldest queued picture comes out first.
  media::FramePtr f = q->second.ready.front();
  q->second.ready.pop_front();
  q->second.out++;
  *pstBufInfo = {};
  pstBufInfo->u64Pts = f->pts;
  pstBufInfo->eBufType = E_MI_SYS_BUFDATA_FRAME;
  auto& d = pstBufInfo->stFrameData;
  // Only YUYV is reported as such; every other format is reported as semi-planar 4:2:0.
  d.ePixelFormat = f->format == media::PixFmt::kYuyv ? E_MI_SYS_PIXEL_FRAME_YUV422_YUYV
                                                     : E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
  d.u16Width = static_cast<MI_U16>(f->width);
  d.u16Height = static_cast<MI_U16>(f->height);
  for (int p = 0; p < 3; ++p) {
    // The picture stays shared with the other blocks: callers only read it.
    d.pVirAddr[p] = const_cast<uint8_t*>(f->plane[p]);
    // The physical address is simply the host pointer.
    d.phyAddr[p] = reinterpret_cast<uintptr_t>(f->plane[p]);
    d.u32Stride[p] = static_cast<MI_U32>(f->stride[p]);
  }
  d.u32BufSize = static_cast<MI_U32>(f->size);
  *phHandle = s.next_handle++;
  // The handle holds its own FramePtr until PutBuf, independent of later trimming or clearing of
  // the queue.
  s.taken[*phHandle] = {key, std::move(f)};
  return MI_SUCCESS;
}

// An unknown or already returned handle gives ILLEGAL_PARAM. The port's count drops only if the
// port still exists and has pictures out.
MI_S32 MI_SYS_ChnOutputPortPutBuf(MI_SYS_BUF_HANDLE hHandle) {
  std::lock_guard lock(media::graph_mutex());
  auto& s = sys();
  auto it = s.taken.find(hHandle);
  if (it == s.taken.end()) return err(E_MI_MODULE_ID_SYS, E_MI_ERR_ILLEGAL_PARAM);
  auto q = s.ports.find(it->second.port);
  if (q != s.ports.end() && q->second.out > 0) q->second.out--;
  s.taken.erase(it);
  return MI_SUCCESS;
}

// Sets the offset so that pts_now returns u64PtsBase at this moment and advances in microseconds
// from there.
MI_S32 MI_SYS_InitPtsBase(MI_U64 u64PtsBase) {
  sys().pts_offset = static_cast<int64_t>(u64PtsBase) - media::monotonic_us();
  return MI_SUCCESS;
}

// Behaves like InitPtsBase: the clock jumps to the given value.
MI_S32 MI_SYS_SyncPts(MI_U64 u64Pts) { return MI_SYS_InitPtsBase(u64Pts); }

MI_S32 MI_SYS_GetCurPts(MI_U64* pu64Pts) {
  if (!pu64Pts) return err(E_MI_MODULE_ID_SYS, E_MI_ERR_NULL_PTR);
  *pu64Pts = media::pts_now();
  return MI_SUCCESS;
}
