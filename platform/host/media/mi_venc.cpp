// Host video encoder: each channel has an input queue fed by its binding, a
// thread that encodes, and a queue of streams the caller takes and releases.
// The channel slot's eventfd is readable exactly while streams wait.
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <thread>
#include <utility>

#include "platform/host/media/media_graph.h"
#include "platform/host/media/video_encoder.h"
#include "platform/mi_venc.h"

namespace media {
namespace {

constexpr MI_ModuleId_e kMod = E_MI_MODULE_ID_VENC;
constexpr MI_VENC_CHN kChannels = 16;
constexpr size_t kInputDepth = 4;    // pictures waiting for the encoder; the oldest goes first
constexpr size_t kStreamDepth = 32;  // streams waiting for the caller; the oldest goes first
// Device id of H.264 channels; venc_input drops pictures addressed to the other device, and
// RequestIdr accepts only channels with this id.
constexpr MI_U32 kH264Dev = 0;
// Device id of JPEG channels; only channels with this id accept GetJpegParam and SetJpegParam.
constexpr MI_U32 kJpegDev = 1;

// One created channel, shared through shared_ptr so that a call already holding it keeps it alive
// while DestroyChn runs. The members above the mutex are set in MI_VENC_CreateChn before the
// thread starts and are not changed afterwards.
struct VencChannel {
  MI_U32 dev = 0;
  int width = 0;
  int height = 0;
  // Borrowed from VencTable::event_fds; the channel never closes it.
  int event_fd = -1;
  std::unique_ptr<VideoEncoder> encoder;  // the channel thread's only
  Scaler scaler;                          // the channel thread's only
  // Runs encoder_thread with a raw pointer to this channel; retire joins it while the caller still
  // holds a shared_ptr, so the pointer stays valid.
  std::thread thread;

  std::mutex mutex;  // guards the members below
  std::condition_variable changed;
  // Cleared only by retire; the encoder thread and GetStream waiters both wake on it and stop.
  bool alive = true;
  // False at creation, so venc_input drops pictures until MI_VENC_StartRecvPic.
  bool receiving = false;
  // Taken and reset by the next picture the thread dequeues, so several requests before one
  // picture give one IDR.
  bool idr_requested = false;
  // Only u32Qfactor is read, once per picture. H.264 channels keep 0 here, and the thread clamps
  // that to 1.
  MI_VENC_ParamJpeg_t jpeg{};
  std::deque<FramePtr> input;
  std::deque<EncodedPicture> ready;
  // Streams handed out by GetStream stay here until ReleaseStream, because the returned pack
  // points into their data; map nodes do not move when others are inserted.
  std::map<MI_U32, EncodedPicture> taken;  // by stream sequence
  MI_U32 next_seq = 0;
};

struct VencTable {
  std::mutex mutex;
  std::array<std::shared_ptr<VencChannel>, kChannels> channels;
  // Created on the slot's first CreateChn and reused by later channels of the same slot, so the
  // number from MI_VENC_GetFd stays the same across destroy and create.
  std::array<int, kChannels> event_fds;  // one per slot, kept for the process
  VencTable() { event_fds.fill(-1); }
};

// Allocated once and never deleted, so it stays usable during static destruction.
VencTable& table() {
  static auto* t = new VencTable;
  return *t;
}

// Adds 1 to the eventfd counter, which makes it readable. It is called only when ready goes from
// empty to non-empty.
void event_set(int fd) {
  const uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

// A read resets the eventfd counter to zero. When the counter is already zero, the nonblocking
// read fails with EAGAIN, and that is ignored.
void event_clear(int fd) {
  uint64_t value = 0;
  (void)!read(fd, &value, sizeof value);
}

// The range check comes before the lock. The copied shared_ptr keeps the channel alive for the
// caller even if it is destroyed meanwhile, and an empty slot gives E_MI_ERR_UNEXIST.
MI_S32 find(MI_VENC_CHN ch, std::shared_ptr<VencChannel>* out) {
  if (ch < 0 || ch >= kChannels) return err(kMod, E_MI_ERR_INVALID_CHNID);
  std::lock_guard lock(table().mutex);
  *out = table().channels[ch];
  return *out ? MI_SUCCESS : err(kMod, E_MI_ERR_UNEXIST);
}

// Integer division: 30000/1001 gives 29. A zero denominator gives 0, which settings_of rejects as
// fps < 1.
int frame_rate(MI_U32 num, MI_U32 den) { return den ? static_cast<int>(num / den) : 0; }

// The codec settings of an attribute record, or an error code.
MI_S32 settings_of(const MI_VENC_ChnAttr_t& a, H264Settings* h264, int* quality) {
  const MI_VENC_RcAttr_t& rc = a.stRcAttr;
  switch (a.stVeAttr.eType) {
    case E_MI_VENC_MODTYPE_H264E:
      h264->width = static_cast<int>(a.stVeAttr.stAttrH264e.u32PicWidth);
      h264->height = static_cast<int>(a.stVeAttr.stAttrH264e.u32PicHeight);
      switch (rc.eRcMode) {
        case E_MI_VENC_RC_MODE_H264FIXQP: {
          const auto& q = rc.stAttrH264FixQp;
          h264->fps = frame_rate(q.u32SrcFrmRateNum, q.u32SrcFrmRateDen);
          h264->gop = static_cast<int>(q.u32Gop);
          h264->fixed_qp = true;
          h264->qp = static_cast<int>(q.u32PQp);  // one QP for every picture: the codec has no separate intra QP
          break;
        }
        case E_MI_VENC_RC_MODE_H264VBR: {
          const auto& v = rc.stAttrH264Vbr;
          h264->fps = frame_rate(v.u32SrcFrmRateNum, v.u32SrcFrmRateDen);
          h264->gop = static_cast<int>(v.u32Gop);
          h264->max_bitrate = static_cast<int>(v.u32MaxBitRate);
          h264->min_qp = static_cast<int>(v.u32MinQp);
          h264->max_qp = static_cast<int>(v.u32MaxQp);
          break;
        }
        // CBR stores its bitrate in max_bitrate; min_qp and max_qp keep their defaults of 0 and
        // 51.
        case E_MI_VENC_RC_MODE_H264CBR: {
          const auto& c = rc.stAttrH264Cbr;
          h264->fps = frame_rate(c.u32SrcFrmRateNum, c.u32SrcFrmRateDen);
          h264->gop = static_cast<int>(c.u32Gop);
          h264->max_bitrate = static_cast<int>(c.u32BitRate);
          break;
        }
        default:
          return err(kMod, E_MI_ERR_ILLEGAL_PARAM);
      }
      // Example: a VBR record with u32MaxBitRate 500 fails the 1000 floor. Fixed-QP records skip
      // that check, since max_bitrate stays 0 for them. The qp bound holds for every mode, but
      // only FIXQP changes qp from 30.
      if (h264->fps < 1 || h264->fps > 60 || h264->gop < 1 || h264->qp > 51 ||
          (!h264->fixed_qp && h264->max_bitrate < 1000) || h264->min_qp > h264->max_qp || h264->max_qp > 51) {
        return err(kMod, E_MI_ERR_ILLEGAL_PARAM);
      }
      return MI_SUCCESS;
    // JPEG reuses the H.264 record only for width and height. A Qfactor of 0 passes here, unlike
    // in SetJpegParam, and the thread later clamps it to 1.
    case E_MI_VENC_MODTYPE_JPEGE:
      h264->width = static_cast<int>(a.stVeAttr.stAttrJpeg.u32PicWidth);
      h264->height = static_cast<int>(a.stVeAttr.stAttrJpeg.u32PicHeight);
      if (rc.eRcMode != E_MI_VENC_RC_MODE_MJPEGFIXQP || rc.stAttrMjpegFixQp.u32Qfactor > 100) {
        return err(kMod, E_MI_ERR_ILLEGAL_PARAM);
      }
      *quality = static_cast<int>(rc.stAttrMjpegFixQp.u32Qfactor);
      return MI_SUCCESS;
    default:
      return err(kMod, E_MI_ERR_NOT_SUPPORT);
  }
}

// Loop: wait for a picture or retirement, take the oldest picture, and snapshot the IDR flag and
// quality under the lock. The lock is dropped while scaling and encoding so that venc_input and
// GetStream are not blocked, then retaken to publish the stream.
void encoder_thread(VencChannel* c, MI_VENC_CHN ch) {
  char name[16];
  // "venc_15" fits within the 16-byte limit pthread_setname_np places on names.
  std::snprintf(name, sizeof name, "venc_%d", ch);
  pthread_setname_np(pthread_self(), name);
  std::unique_lock lock(c->mutex);
  for (;;) {
    c->changed.wait(lock, [c] { return !c->alive || !c->input.empty(); });
    if (!c->alive) return;
    FramePtr picture = std::move(c->input.front());
    c->input.pop_front();
    EncodeOptions options;
    options.force_idr = std::exchange(c->idr_requested, false);
    options.quality = std::clamp(static_cast<int>(c->jpeg.u32Qfactor), 1, 100);
    lock.unlock();
    EncodedPicture out;
    // Converts to I420 at the channel's size; a null result counts as failure.
    auto i420 = c->scaler.scale(*picture, nullptr, PixFmt::kI420, c->width, c->height);
    const bool ok = i420 && c->encoder->encode(*i420, options, &out);
    out.pts = picture->pts;
    lock.lock();
    // Results that finish after retire began are dropped, so nothing enters ready once retire has
    // emptied it; the next wait then sees !alive and returns.
    if (!ok || out.data.empty() || !c->alive) continue;
    // The fd is set only on the empty-to-non-empty step, and GetStream clears it on the reverse
    // step, so it stays readable exactly while streams wait.
    if (c->ready.empty()) event_set(c->event_fd);
    c->ready.push_back(std::move(out));
    // The 33rd unread stream pushes out the oldest; ready is still non-empty, so the fd stays set.
    if (c->ready.size() > kStreamDepth) c->ready.pop_front();
    c->changed.notify_all();
  }
}

// The pack's pointers address the picture's vector, which stays valid while the picture sits in
// taken. Each pack holds a whole picture, hence bFrameEnd. Units beyond MI_VENC_MAX_PACK_INFO are
// not described, though their bytes remain in data.
void fill_pack(const EncodedPicture& p, MI_VENC_Pack_t* pack) {
  *pack = {};
  pack->pu8Addr = const_cast<MI_U8*>(p.data.data());
  pack->phyAddr = reinterpret_cast<uintptr_t>(p.data.data());
  pack->u32Len = static_cast<MI_U32>(p.data.size());
  pack->u64PTS = p.pts;
  pack->bFrameEnd = MI_TRUE;
  pack->stDataType = p.type;
  pack->u32DataNum = static_cast<MI_U32>(std::min<size_t>(p.units.size(), MI_VENC_MAX_PACK_INFO));
  for (MI_U32 i = 0; i < pack->u32DataNum; ++i) pack->astPackInfo[i] = p.units[i];
}

// Stops the channel's thread and empties its queues; the slot is already cleared.
void retire(const std::shared_ptr<VencChannel>& c) {
  {
    std::lock_guard lock(c->mutex);
    c->alive = false;
    c->receiving = false;
    c->input.clear();
    c->ready.clear();
    c->taken.clear();
    // The eventfd belongs to the slot and outlives this channel, so it is cleared here rather than
    // left readable for the slot's next channel.
    event_clear(c->event_fd);
  }
  // Notified after unlocking: the thread leaves its loop, and GetStream waiters return
  // E_MI_ERR_UNEXIST. The join happens outside the lock because the thread needs the lock to wake.
  c->changed.notify_all();
  if (c->thread.joinable()) c->thread.join();
}

// Stopping drops queued pictures, but one already being encoded still reaches ready.
MI_S32 set_receiving(MI_VENC_CHN ch, bool on) {
  std::shared_ptr<VencChannel> c;
  if (MI_S32 rc = find(ch, &c)) return rc;
  std::lock_guard lock(c->mutex);
  c->receiving = on;
  if (!on) c->input.clear();
  return MI_SUCCESS;
}

}  // namespace

void venc_input(const MI_SYS_ChnPort_t& dst, const FramePtr& frame) {
  std::shared_ptr<VencChannel> c;
  // The device must match the channel's codec: a picture sent to device 1, channel 0 is dropped
  // when channel 0 is H.264.
  if (find(static_cast<MI_VENC_CHN>(dst.u32ChnId), &c) != MI_SUCCESS || dst.u32DevId != c->dev) return;
  std::lock_guard lock(c->mutex);
  if (!c->alive || !c->receiving) return;
  c->input.push_back(frame);
  if (c->input.size() > kInputDepth) c->input.pop_front();
  c->changed.notify_all();
}

}  // namespace media

using media::err;
using media::kMod;
using media::VencChannel;

// Attributes are checked before the table lock is taken. The EXIST test and the publishing of the
// slot happen under that lock, so two concurrent creates of one slot cannot both succeed.
MI_S32 MI_VENC_CreateChn(MI_VENC_CHN VeChn, const MI_VENC_ChnAttr_t* pstAttr) {
  if (!pstAttr) return err(kMod, E_MI_ERR_NULL_PTR);
  if (VeChn < 0 || VeChn >= media::kChannels) return err(kMod, E_MI_ERR_INVALID_CHNID);
  if (!media::sys_ready()) return err(kMod, E_MI_ERR_SYS_NOTREADY);
  media::H264Settings h264;
  int quality = 0;
  if (MI_S32 rc = media::settings_of(*pstAttr, &h264, &quality)) return rc;
  if (!media::picture_size_valid(h264.width, h264.height)) return err(kMod, E_MI_ERR_ILLEGAL_PARAM);
  auto& t = media::table();
  std::lock_guard lock(t.mutex);
  if (t.channels[VeChn]) return err(kMod, E_MI_ERR_EXIST);
  auto c = std::make_shared<VencChannel>();
  c->width = h264.width;
  c->height = h264.height;
  const bool jpeg = pstAttr->stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE;
  c->dev = jpeg ? media::kJpegDev : media::kH264Dev;
  c->jpeg.u32Qfactor = static_cast<MI_U32>(quality);
  c->encoder = jpeg ? media::jpeg_encoder_open() : media::h264_encoder_open(h264);
  if (!c->encoder) return err(kMod, E_MI_ERR_NOMEM);
  // Nonblocking, so event_clear never blocks on an empty counter.
  if (t.event_fds[VeChn] < 0) t.event_fds[VeChn] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (t.event_fds[VeChn] < 0) return err(kMod, E_MI_ERR_NOMEM);
  c->event_fd = t.event_fds[VeChn];
  // The thread starts before the slot is published and gets a raw pointer; the table then owns the
  // shared_ptr.
  c->thread = std::thread(media::encoder_thread, c.get(), VeChn);
  t.channels[VeChn] = std::move(c);
  return MI_SUCCESS;
}

// The slot is emptied under the table lock, so new calls fail find. retire then runs without that
// lock, so joining the thread does not stall other channels.
MI_S32 MI_VENC_DestroyChn(MI_VENC_CHN VeChn) {
  if (VeChn < 0 || VeChn >= media::kChannels) return err(kMod, E_MI_ERR_INVALID_CHNID);
  std::shared_ptr<VencChannel> c;
  {
    std::lock_guard lock(media::table().mutex);
    c = std::move(media::table().channels[VeChn]);
  }
  if (!c) return err(kMod, E_MI_ERR_UNEXIST);
  media::retire(c);
  return MI_SUCCESS;
}

MI_S32 MI_VENC_GetChnDevid(MI_VENC_CHN VeChn, MI_U32* pu32Devid) {
  if (!pu32Devid) return err(kMod, E_MI_ERR_NULL_PTR);
  std::shared_ptr<VencChannel> c;
  if (MI_S32 rc = media::find(VeChn, &c)) return rc;
  *pu32Devid = c->dev;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_GetJpegParam(MI_VENC_CHN VeChn, MI_VENC_ParamJpeg_t* pstJpegParam) {
  if (!pstJpegParam) return err(kMod, E_MI_ERR_NULL_PTR);
  std::shared_ptr<VencChannel> c;
  if (MI_S32 rc = media::find(VeChn, &c)) return rc;
  if (c->dev != media::kJpegDev) return err(kMod, E_MI_ERR_NOT_SUPPORT);
  std::lock_guard lock(c->mutex);
  *pstJpegParam = c->jpeg;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_SetJpegParam(MI_VENC_CHN VeChn, const MI_VENC_ParamJpeg_t* pstJpegParam) {
  if (!pstJpegParam) return err(kMod, E_MI_ERR_NULL_PTR);
  // Stricter than creation, which also accepts 0.
  if (pstJpegParam->u32Qfactor < 1 || pstJpegParam->u32Qfactor > 100) return err(kMod, E_MI_ERR_ILLEGAL_PARAM);
  std::shared_ptr<VencChannel> c;
  if (MI_S32 rc = media::find(VeChn, &c)) return rc;
  if (c->dev != media::kJpegDev) return err(kMod, E_MI_ERR_NOT_SUPPORT);
  std::lock_guard lock(c->mutex);
  c->jpeg = *pstJpegParam;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_SetInputSourceConfig(MI_VENC_CHN VeChn, const MI_VENC_InputSourceConfig_t* pstInputSourceConfig) {
  if (!pstInputSourceConfig) return err(kMod, E_MI_ERR_NULL_PTR);
  if (pstInputSourceConfig->eInputSrcBufferMode > E_MI_VENC_INPUT_MODE_RING_HALF_FRM) {
    return err(kMod, E_MI_ERR_ILLEGAL_PARAM);
  }
  std::shared_ptr<VencChannel> c;
  return media::find(VeChn, &c);  // pictures always come whole on the host
}

MI_S32 MI_VENC_StartRecvPic(MI_VENC_CHN VeChn) { return media::set_receiving(VeChn, true); }

MI_S32 MI_VENC_StopRecvPic(MI_VENC_CHN VeChn) { return media::set_receiving(VeChn, false); }

MI_S32 MI_VENC_RequestIdr(MI_VENC_CHN VeChn, MI_BOOL bInstant) {
  (void)bInstant;  // the next picture either way
  std::shared_ptr<VencChannel> c;
  if (MI_S32 rc = media::find(VeChn, &c)) return rc;
  if (c->dev != media::kH264Dev) return err(kMod, E_MI_ERR_NOT_SUPPORT);
  std::lock_guard lock(c->mutex);
  c->idr_requested = true;
  return MI_SUCCESS;
}

// The same descriptor serves every channel created in this slot, and it is readable exactly while
// the channel has unread streams.
MI_S32 MI_VENC_GetFd(MI_VENC_CHN VeChn) {
  std::shared_ptr<VencChannel> c;
  if (MI_S32 rc = media::find(VeChn, &c)) return rc;
  return c->event_fd;
}

// The input deque is the only picture queue, so both left-picture counts equal its size. Each
// stream is one pack, so u32CurPacks is 0 or 1.
MI_S32 MI_VENC_Query(MI_VENC_CHN VeChn, MI_VENC_ChnStat_t* pstStat) {
  if (!pstStat) return err(kMod, E_MI_ERR_NULL_PTR);
  std::shared_ptr<VencChannel> c;
  if (MI_S32 rc = media::find(VeChn, &c)) return rc;
  std::lock_guard lock(c->mutex);
  *pstStat = {};
  pstStat->u32LeftPics = static_cast<MI_U32>(c->input.size());
  pstStat->u32LeftRecvPics = pstStat->u32LeftPics;
  pstStat->u32LeftStreamFrames = static_cast<MI_U32>(c->ready.size());
  for (const auto& p : c->ready) pstStat->u32LeftStreamBytes += static_cast<MI_U32>(p.data.size());
  pstStat->u32CurPacks = c->ready.empty() ? 0 : 1;
  return MI_SUCCESS;
}

// A negative timeout waits without limit and 0 only polls. Destruction during the wait gives
// E_MI_ERR_UNEXIST, and a timeout with nothing ready gives E_MI_ERR_BUF_EMPTY.
MI_S32 MI_VENC_GetStream(MI_VENC_CHN VeChn, MI_VENC_Stream_t* pstStream, MI_S32 s32MilliSec) {
  if (!pstStream || !pstStream->pstPack) return err(kMod, E_MI_ERR_NULL_PTR);
  if (pstStream->u32PackCount < 1) return err(kMod, E_MI_ERR_ILLEGAL_PARAM);
  std::shared_ptr<VencChannel> c;
  if (MI_S32 rc = media::find(VeChn, &c)) return rc;
  std::unique_lock lock(c->mutex);
  auto waiting = [&] { return !c->alive || !c->ready.empty(); };
  if (s32MilliSec < 0) {
    c->changed.wait(lock, waiting);
  } else {
    c->changed.wait_for(lock, std::chrono::milliseconds(s32MilliSec), waiting);
  }
  if (!c->alive) return err(kMod, E_MI_ERR_UNEXIST);
  if (c->ready.empty()) return err(kMod, E_MI_ERR_BUF_EMPTY);
  const MI_U32 seq = c->next_seq++;
  // The picture moves into taken before the pack is filled, so the pack points at memory that
  // lives until ReleaseStream.
  media::EncodedPicture& p = c->taken[seq] = std::move(c->ready.front());
  c->ready.pop_front();
  if (c->ready.empty()) media::event_clear(c->event_fd);
  media::fill_pack(p, pstStream->pstPack);
  // Always one pack, whatever count of packs the caller offered beyond the required minimum of 1.
  pstStream->u32PackCount = 1;
  pstStream->u32Seq = seq;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_ReleaseStream(MI_VENC_CHN VeChn, MI_VENC_Stream_t* pstStream) {
  if (!pstStream) return err(kMod, E_MI_ERR_NULL_PTR);
  std::shared_ptr<VencChannel> c;
  if (MI_S32 rc = media::find(VeChn, &c)) return rc;
  std::lock_guard lock(c->mutex);
  // Only u32Seq is read. An unknown or already released sequence gives E_MI_ERR_ILLEGAL_PARAM.
  return c->taken.erase(pstStream->u32Seq) ? MI_SUCCESS : err(kMod, E_MI_ERR_ILLEGAL_PARAM);
}

MI_S32 MI_VENC_DeInitDev(void) {
  // Empty slots just return UNEXIST, which is ignored; the per-slot eventfds stay open.
  for (MI_VENC_CHN ch = 0; ch < media::kChannels; ++ch) MI_VENC_DestroyChn(ch);
  return MI_SUCCESS;
}
