// Host sensor pad: the camera behind the analog decoder. One pad, one
// resolution (whatever the decoder delivers).
#include "platform/host/media/camera_source.h"
#include "platform/host/media/media_graph.h"
#include "platform/mi_sensor.h"

namespace {

// Only pad 0 exists. The pad is checked before readiness, so a wrong pad reports INVALID_DEVID
// even before MI_SYS_Init.
MI_S32 check_pad(MI_SNR_PAD_ID_e pad) {
  if (pad != 0) return media::err(E_MI_MODULE_ID_SNR, E_MI_ERR_INVALID_DEVID);
  if (!media::sys_ready()) return media::err(E_MI_MODULE_ID_SNR, E_MI_ERR_SYS_NOTREADY);
  return MI_SUCCESS;
}

}  // namespace

// Only resolution index 0 is accepted.
MI_S32 MI_SNR_SetRes(MI_SNR_PAD_ID_e ePADId, MI_U32 u32ResIdx) {
  if (MI_S32 rc = check_pad(ePADId)) return rc;
  return u32ResIdx == 0 ? MI_SUCCESS : media::err(E_MI_MODULE_ID_SNR, E_MI_ERR_ILLEGAL_PARAM);
}

MI_S32 MI_SNR_SetOrien(MI_SNR_PAD_ID_e ePADId, MI_BOOL bMirror, MI_BOOL bFlip) {
  if (MI_S32 rc = check_pad(ePADId)) return rc;
  media::camera_set_orientation(bMirror, bFlip);
  return MI_SUCCESS;
}

// Starts the camera source after the pad and ready checks.
MI_S32 MI_SNR_Enable(MI_SNR_PAD_ID_e ePADId) {
  if (MI_S32 rc = check_pad(ePADId)) return rc;
  media::camera_start();
  return MI_SUCCESS;
}

// There is no ready check, so the camera can still be stopped after MI_SYS_Exit.
MI_S32 MI_SNR_Disable(MI_SNR_PAD_ID_e ePADId) {
  if (ePADId != 0) return media::err(E_MI_MODULE_ID_SNR, E_MI_ERR_INVALID_DEVID);
  media::camera_stop();
  return MI_SUCCESS;
}

// Stops the camera without any pad or ready check.
MI_S32 MI_SNR_DeInitDev(void) {
  media::camera_stop();
  return MI_SUCCESS;
}
