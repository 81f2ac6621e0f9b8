// SAR ADC of the simulated board. ".board/sar" holds one line per channel:
// "channel value until_ms" (until 0: no end); past its end a channel reads 0.
#include <errno.h>

#include <map>
#include <mutex>
#include <sstream>

#include "platform/device.h"
#include "platform/event_log.h"
#include "platform/host/sim_internal.h"
#include "platform/sim.h"

namespace {

struct SarSetting {
  int value;
  uint64_t until_ms;
};

struct SarRecord {  // argument of PLAT_SAR_IOC_READ
  int channel;
  int value;
};

std::mutex g_sar_mutex;
// Entries start at 0, so the first read of a channel is logged only when its value is not zero.
std::map<int, int> g_last_read;  // per channel, for recording changes

std::map<int, SarSetting> read_settings() {
  std::map<int, SarSetting> settings;
  std::istringstream in(sim_read_file(sim_state_path("sar")).value_or(""));
  int channel;
  SarSetting s{};
  while (in >> channel >> s.value >> s.until_ms) settings[channel] = s;
  return settings;
}

int channel_value(int channel) {
  auto settings = read_settings();
  auto it = settings.find(channel);
  if (it == settings.end()) return 0;
  // Example: a value set for 500 ms when sim_now_ms is 1000 gets until 1500. It reads back at 1499
  // and reads 0 from 1500 on.
  bool live = it->second.until_ms == 0 || sim_now_ms() < it->second.until_ms;
  return live ? it->second.value : 0;
}

}  // namespace

void sim_set_adc(int channel, int value, int duration_ms) {
  // The lock orders this process's read-modify-write of the state file and its updates of
  // g_last_read.
  std::lock_guard lock(g_sar_mutex);
  auto settings = read_settings();
  // A duration of zero or less stores 0, so the value holds until it is set again.
  settings[channel] = {value, duration_ms > 0 ? sim_now_ms() + uint64_t(duration_ms) : 0};
  std::string text;
  for (const auto& [ch, s] : settings)
    text += std::to_string(ch) + " " + std::to_string(s.value) + " " + std::to_string(s.until_ms) + "\n";
  sim_write_file(sim_state_path("sar"), text);
  plat_event("adc", "ch%d set %d for %d ms", channel, value, duration_ms);
}

int sim_sar_ioctl(unsigned long request, void* arg) {
  if (request == PLAT_SAR_IOC_INIT) {
    plat_event("adc", "init");
    return 0;
  }
  if (request != PLAT_SAR_IOC_READ) {
    errno = ENOTTY;
    return -1;
  }
  auto* rec = static_cast<SarRecord*>(arg);
  if (!rec) {
    errno = EFAULT;
    return -1;
  }
  // The file is read before the lock is taken; the lock covers only the change log.
  rec->value = channel_value(rec->channel);
  std::lock_guard lock(g_sar_mutex);
  auto [it, fresh] = g_last_read.try_emplace(rec->channel, 0);
  if (it->second != rec->value) plat_event("adc", "ch%d read %d", rec->channel, rec->value);
  (void)fresh;
  it->second = rec->value;
  return 0;
}
