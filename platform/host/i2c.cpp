// I2C buses of the simulated board: I2C_RDWR transfers to register models with
// a register pointer that auto-increments, as on the chips.
#include <errno.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <mutex>

#include "platform/host/sim_internal.h"

namespace {

// Serves I2C_RDWR transfers from register models, each a bus and address with read and write
// callbacks and its own register pointer. A write message sets the pointer from its first byte and
// writes the remaining bytes at increasing registers. A read message reads from the pointer
// onward, so a one-byte write followed by a read fetches registers starting at that byte. Every
// message is checked before any is run, under a mutex, because the pointers are shared.
struct I2cModel {
  int bus;
  uint16_t addr;
  uint8_t (*read)(uint8_t reg);
  void (*write)(uint8_t reg, uint8_t value);
  uint8_t pointer;
};

I2cModel g_models[] = {
    {1, 0x5C, sim_decoder_read, sim_decoder_write, 0},
    {1, 0x51, sim_rtc_read, sim_rtc_write, 0},
};

std::mutex g_i2c_mutex;

I2cModel* find_model(int bus, uint16_t addr) {
  for (auto& m : g_models)
    if (m.bus == bus && m.addr == addr) return &m;
  return nullptr;
}

}  // namespace

int sim_i2c_ioctl(int bus, unsigned long request, void* arg) {
  if (request != I2C_RDWR) {
    errno = ENOTTY;
    return -1;
  }
  auto* data = static_cast<i2c_rdwr_ioctl_data*>(arg);
  if (!data || !data->msgs || data->nmsgs == 0 || data->nmsgs > I2C_RDRW_IOCTL_MAX_MSGS) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard lock(g_i2c_mutex);
  for (unsigned i = 0; i < data->nmsgs; ++i) {
    const i2c_msg& msg = data->msgs[i];
    if (msg.len > 8192 || (msg.len && !msg.buf)) {
      errno = EINVAL;
      return -1;
    }
    if (!find_model(bus, msg.addr)) {
      errno = ENXIO;
      return -1;
    }
  }
  for (unsigned i = 0; i < data->nmsgs; ++i) {
    const i2c_msg& msg = data->msgs[i];
    I2cModel* model = find_model(bus, msg.addr);
    if (msg.flags & I2C_M_RD) {
      // The pointer is 8 bits wide, so reading past register 0xFF wraps to 0x00.
      for (unsigned k = 0; k < msg.len; ++k) msg.buf[k] = model->read(model->pointer++);
    } else if (msg.len > 0) {
      model->pointer = msg.buf[0];
      for (unsigned k = 1; k < msg.len; ++k) model->write(model->pointer++, msg.buf[k]);
    }
  }
  return int(data->nmsgs);
}
