// Calls on channels that are gone (or never were) fail with an error code,
// also while pictures still flow through a binding to them.
#include <functional>
#include <thread>

#include "tests/media_standin/media_fixture.h"

namespace {

// A named call with its expected code, so that a failing check reports the call's name.
struct Call {
  const char* name;
  std::function<MI_S32()> call;
  MI_S32 expected;
};

void expect_all(const std::vector<Call>& calls) {
  // Runs every call in list order; EXPECT keeps going after a mismatch.
  for (const Call& c : calls) EXPECT_EQ(c.call(), c.expected) << c.name;
}

using DestroyedChannel = MediaPipeline;

TEST_F(DestroyedChannel, EncoderCallsFailWhileItsBindingStillDeliversPictures) {
  build_input();
  add_encoder(kMain);
  MI_VENC_Pack_t pack{};
  MI_VENC_Stream_t held{&pack, 1, 0};
  // Holds a stream across the destroy so that releasing it afterwards is also checked.
  ASSERT_EQ(MI_VENC_GetStream(kMain.chn, &held, 3000), MI_SUCCESS);
  ASSERT_EQ(MI_VENC_DestroyChn(kMain.chn), MI_SUCCESS);  // binding, receiving and a held stream left behind
  // Lets pictures keep arriving through the binding that outlives the channel while the calls
  // below run.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));

  const MI_S32 gone = MI_DEF_ERR(E_MI_MODULE_ID_VENC, MI_ERR_LEVEL_ERROR, E_MI_ERR_UNEXIST);
  MI_VENC_ChnStat_t stat{};
  MI_U32 dev = 0;
  MI_VENC_ParamJpeg_t jpeg{90, 0};
  MI_VENC_InputSourceConfig_t input{};
  MI_VENC_Pack_t pack2{};
  MI_VENC_Stream_t stream{&pack2, 1, 0};
  expect_all({
      {"GetFd", [] { return MI_VENC_GetFd(0); }, gone},
      {"Query", [&] { return MI_VENC_Query(0, &stat); }, gone},
      {"GetStream", [&] { return MI_VENC_GetStream(0, &stream, 50); }, gone},
      {"ReleaseStream", [&] { return MI_VENC_ReleaseStream(0, &held); }, gone},
      {"RequestIdr", [] { return MI_VENC_RequestIdr(0, MI_TRUE); }, gone},
      {"StartRecvPic", [] { return MI_VENC_StartRecvPic(0); }, gone},
      {"StopRecvPic", [] { return MI_VENC_StopRecvPic(0); }, gone},
      {"GetChnDevid", [&] { return MI_VENC_GetChnDevid(0, &dev); }, gone},
      {"SetJpegParam", [&] { return MI_VENC_SetJpegParam(0, &jpeg); }, gone},
      {"SetInputSourceConfig", [&] { return MI_VENC_SetInputSourceConfig(0, &input); }, gone},
      {"DestroyChn", [] { return MI_VENC_DestroyChn(0); }, gone},
      {"GetFd out of range", [] { return MI_VENC_GetFd(-1); },
       MI_DEF_ERR(E_MI_MODULE_ID_VENC, MI_ERR_LEVEL_ERROR, E_MI_ERR_INVALID_CHNID)},
  });

  // The slot takes a new channel, which works through the old binding.
  MI_VENC_ChnAttr_t attr = encoder_attr(kMain);
  ASSERT_EQ(MI_VENC_CreateChn(kMain.chn, &attr), MI_SUCCESS);
  ASSERT_EQ(MI_VENC_StartRecvPic(kMain.chn), MI_SUCCESS);
  TakenStream s;
  ASSERT_TRUE(take(kMain.chn, &s));
  EXPECT_EQ(s.type, 5u);
}

TEST_F(DestroyedChannel, ProcessingScalerAndSystemCallsFailCleanly) {
  build_input();
  add_port(1, 640, 360);
  add_scaler(480, 288);
  auto divp = chn_port(E_MI_MODULE_ID_DIVP, 0, 0, 0);
  ASSERT_EQ(MI_DIVP_StopChn(0), MI_SUCCESS);
  ASSERT_EQ(MI_DIVP_DestroyChn(0), MI_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Each helper turns an error kind into the code of its own module.
  auto vpe_err = [](MI_ErrCode_e e) { return MI_DEF_ERR(E_MI_MODULE_ID_VPE, MI_ERR_LEVEL_ERROR, e); };
  auto divp_err = [](MI_ErrCode_e e) { return MI_DEF_ERR(E_MI_MODULE_ID_DIVP, MI_ERR_LEVEL_ERROR, e); };
  auto sys_err = [](MI_ErrCode_e e) { return MI_DEF_ERR(E_MI_MODULE_ID_SYS, MI_ERR_LEVEL_ERROR, e); };
  MI_VPE_PortMode_t mode{640, 360, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420, E_MI_SYS_COMPRESS_MODE_NONE, 0, 0};
  MI_SYS_WindowRect_t crop{0, 0, 320, 180};
  MI_DIVP_ChnAttr_t attr{};
  MI_DIVP_OutputPortAttr_t out{E_MI_SYS_COMPRESS_MODE_NONE, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420, 480, 288};
  MI_SYS_BufInfo_t buf{};
  MI_SYS_BUF_HANDLE handle = 0;
  // Only VPE channel 0 was built, so channel 1 answers UNEXIST, while 9 is out of range.
  auto vpe1 = chn_port(E_MI_MODULE_ID_VPE, 0, 1, 0);
  auto venc = chn_port(E_MI_MODULE_ID_VENC, 0, 5, 0);
  expect_all({
      {"VPE GetPortMode, no channel 1", [&] { return MI_VPE_GetPortMode(1, 0, &mode); }, vpe_err(E_MI_ERR_UNEXIST)},
      {"VPE SetPortMode, no channel 1", [&] { return MI_VPE_SetPortMode(1, 0, &mode); }, vpe_err(E_MI_ERR_UNEXIST)},
      {"VPE SetPortCrop, no channel 1", [&] { return MI_VPE_SetPortCrop(1, 0, &crop); }, vpe_err(E_MI_ERR_UNEXIST)},
      {"VPE EnablePort, no channel 1", [] { return MI_VPE_EnablePort(1, 0); }, vpe_err(E_MI_ERR_UNEXIST)},
      {"VPE StartChannel, no channel 1", [] { return MI_VPE_StartChannel(1); }, vpe_err(E_MI_ERR_UNEXIST)},
      {"VPE channel out of range", [] { return MI_VPE_StartChannel(9); }, vpe_err(E_MI_ERR_INVALID_CHNID)},
      {"VPE destroy while started", [] { return MI_VPE_DestroyChannel(0); }, vpe_err(E_MI_ERR_BUSY)},
      {"VPE rotation by a quarter", [] { return MI_VPE_SetChannelRotation(0, E_MI_SYS_ROTATE_90); },
       vpe_err(E_MI_ERR_NOT_SUPPORT)},
      {"DIVP GetChnAttr", [&] { return MI_DIVP_GetChnAttr(0, &attr); }, divp_err(E_MI_ERR_UNEXIST)},
      {"DIVP SetOutputPortAttr", [&] { return MI_DIVP_SetOutputPortAttr(0, &out); }, divp_err(E_MI_ERR_UNEXIST)},
      {"DIVP StartChn", [] { return MI_DIVP_StartChn(0); }, divp_err(E_MI_ERR_UNEXIST)},
      {"DIVP StopChn", [] { return MI_DIVP_StopChn(0); }, divp_err(E_MI_ERR_UNEXIST)},
      {"DIVP DestroyChn", [] { return MI_DIVP_DestroyChn(0); }, divp_err(E_MI_ERR_UNEXIST)},
      {"GetBuf of the gone scaler", [&] { return MI_SYS_ChnOutputPortGetBuf(&divp, &buf, &handle); },
       sys_err(E_MI_ERR_BUF_EMPTY)},
      {"PutBuf never taken", [] { return MI_SYS_ChnOutputPortPutBuf(12345); }, sys_err(E_MI_ERR_ILLEGAL_PARAM)},
      {"bind into a taken destination", [&] {
         auto vpe0 = chn_port(E_MI_MODULE_ID_VPE, 0, 0, 1);
         // The destination already has a source bound, so binding it again gives EXIST.
         return MI_SYS_BindChnPort2(&vpe0, &divp, 25, 25, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0);
       }, sys_err(E_MI_ERR_EXIST)},
      {"bind from an encoder", [&] {
         // An encoder cannot be the source of a binding.
         return MI_SYS_BindChnPort2(&venc, &vpe1, 25, 25, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0);
       }, sys_err(E_MI_ERR_ILLEGAL_PARAM)},
      {"unbind what was never bound", [&] { return MI_SYS_UnBindChnPort(&vpe1, &venc); },
       sys_err(E_MI_ERR_UNEXIST)},
  });
}

TEST(MediaSystem, CallsBeforeInitFail) {
  MI_VENC_ChnAttr_t attr = encoder_attr(kMain);
  MI_VPE_ChannelAttr_t vpe{};
  // Before MI_SYS_Init, create and enable calls report SYS_NOTREADY, while GetFd reports UNEXIST.
  EXPECT_EQ(MI_VENC_CreateChn(0, &attr), MI_DEF_ERR(E_MI_MODULE_ID_VENC, MI_ERR_LEVEL_ERROR, E_MI_ERR_SYS_NOTREADY));
  EXPECT_EQ(MI_VPE_CreateChannel(0, &vpe), MI_DEF_ERR(E_MI_MODULE_ID_VPE, MI_ERR_LEVEL_ERROR, E_MI_ERR_SYS_NOTREADY));
  EXPECT_EQ(MI_SNR_Enable(0), MI_DEF_ERR(E_MI_MODULE_ID_SNR, MI_ERR_LEVEL_ERROR, E_MI_ERR_SYS_NOTREADY));
  EXPECT_EQ(MI_VENC_GetFd(0), MI_DEF_ERR(E_MI_MODULE_ID_VENC, MI_ERR_LEVEL_ERROR, E_MI_ERR_UNEXIST));
}

TEST(MediaSystem, EncoderAttributesAreChecked) {
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  const MI_S32 bad = MI_DEF_ERR(E_MI_MODULE_ID_VENC, MI_ERR_LEVEL_ERROR, E_MI_ERR_ILLEGAL_PARAM);
  struct Case {
    const char* name;
    std::function<void(MI_VENC_ChnAttr_t&)> change;
    MI_S32 expected;
  };
  // Each case changes one field of a valid H.264 attribute set.
  const Case cases[] = {
      {"odd width", [](MI_VENC_ChnAttr_t& a) { a.stVeAttr.stAttrH264e.u32PicWidth = 641; }, bad},
      {"no GOP", [](MI_VENC_ChnAttr_t& a) { a.stRcAttr.stAttrH264FixQp.u32Gop = 0; }, bad},
      {"QP above 51", [](MI_VENC_ChnAttr_t& a) { a.stRcAttr.stAttrH264FixQp.u32PQp = 52; }, bad},
      {"JPEG rate control on H.264", [](MI_VENC_ChnAttr_t& a) { a.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_MJPEGFIXQP; },
       bad},
      {"H.265", [](MI_VENC_ChnAttr_t& a) { a.stVeAttr.eType = E_MI_VENC_MODTYPE_H265E; },
       MI_DEF_ERR(E_MI_MODULE_ID_VENC, MI_ERR_LEVEL_ERROR, E_MI_ERR_NOT_SUPPORT)},
  };
  for (const Case& c : cases) {
    MI_VENC_ChnAttr_t attr = encoder_attr(kMain);
    c.change(attr);
    EXPECT_EQ(MI_VENC_CreateChn(0, &attr), c.expected) << c.name;
  }
  MI_VENC_ChnAttr_t attr = encoder_attr(kMain);
  ASSERT_EQ(MI_VENC_CreateChn(0, &attr), MI_SUCCESS);
  // A second create in the same slot gives EXIST.
  EXPECT_EQ(MI_VENC_CreateChn(0, &attr), MI_DEF_ERR(E_MI_MODULE_ID_VENC, MI_ERR_LEVEL_ERROR, E_MI_ERR_EXIST));
  MI_VENC_ParamJpeg_t jpeg{90, 0};
  // JPEG parameters on this H.264 channel give NOT_SUPPORT.
  EXPECT_EQ(MI_VENC_SetJpegParam(0, &jpeg), MI_DEF_ERR(E_MI_MODULE_ID_VENC, MI_ERR_LEVEL_ERROR, E_MI_ERR_NOT_SUPPORT));
  EXPECT_EQ(MI_VENC_DeInitDev(), MI_SUCCESS);
  // After DeInitDev no channel has a descriptor left; MI_SYS_Exit follows because no fixture tears
  // down here.
  EXPECT_LT(MI_VENC_GetFd(0), 0);
  MI_SYS_Exit();
}

}  // namespace
