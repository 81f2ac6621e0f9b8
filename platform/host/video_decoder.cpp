// Analog video decoder at 0x5C: paged registers and a detection status built from
// the simulated camera input (".board/decoder": "lock resolution standard rate").
#include <sstream>

#include "platform/event_log.h"
#include "platform/host/sim_internal.h"
#include "platform/sim.h"

namespace {

// Writing this register selects the page that every other register access uses, and reading it
// returns the current page.
constexpr uint8_t kPageReg = 0xFF;
constexpr int kPages = 8;

// Eight pages of 256 bytes, so any 8-bit register number is in range; being static, they start
// zeroed.
uint8_t g_regs[kPages][256];
uint8_t g_page;

}  // namespace

SimDecoderInput sim_decoder_input() {
  // These defaults stay whenever the state file is missing or does not yield four integers, e.g. a
  // file holding only "1 2".
  SimDecoderInput in{1, 2, 0, 0};  // locked 1280x720, 25 fps
  std::istringstream text(sim_read_file(sim_state_path("decoder")).value_or(""));
  SimDecoderInput stored{};
  if (text >> stored.lock >> stored.resolution >> stored.standard >> stored.rate) in = stored;
  return in;
}

uint8_t sim_decoder_read(uint8_t reg) {
  if (reg == kPageReg) return g_page;
  // Page 0 register 0 is rebuilt from the state file on every read, so a value written there is
  // stored but never read back. For example, lock 1, resolution 2, standard 1 and rate 3 give
  // 0x40|0x30|0x08|0x02 = 0x7A.
  if (g_page == 0 && reg == 0x00) {
    SimDecoderInput in = sim_decoder_input();
    return uint8_t((in.standard & 3) << 6 | (in.rate & 3) << 4 | (in.lock ? 1 : 0) << 3 |
                   (in.resolution & 7));
  }
  return g_regs[g_page][reg];
}

void sim_decoder_write(uint8_t reg, uint8_t value) {
  // The modulo keeps the page below 8, e.g. writing 9 selects page 1.
  if (reg == kPageReg) g_page = value % kPages;
  else g_regs[g_page][reg] = value;
  // Logs the page as it is after the write, so a page select shows the new page.
  plat_event("i2c", "i2c-1 0x5c p%d 0x%02x=0x%02x", g_page, reg, value);
}

void sim_set_decoder(const SimDecoderInput& in) {
  std::ostringstream text;
  // The fields are written in the order sim_decoder_input extracts them.
  text << in.lock << " " << in.resolution << " " << in.standard << " " << in.rate << "\n";
  sim_write_file(sim_state_path("decoder"), text.str());
  plat_event("i2c", "decoder lock %d res %d std %d rate %d", in.lock, in.resolution, in.standard,
             in.rate);
}
