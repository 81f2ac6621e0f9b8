// Ethernet link of the simulated board (".board/link": 1 cable in, 0 out).
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>

#include <cstring>

#include "platform/device.h"
#include "platform/event_log.h"
#include "platform/host/sim_internal.h"
#include "platform/sim.h"

namespace {

// A missing file counts as up; only the first character is checked.
bool link_up() { return sim_read_file(sim_state_path("link")).value_or("1").starts_with("1"); }

}  // namespace

void sim_set_link(bool up) {
  sim_write_file(sim_state_path("link"), up ? "1\n" : "0\n");
  plat_event("link", "eth0 %s", up ? "up" : "down");
}

// Only ETHTOOL_GLINK on eth0 is answered. Other requests give EOPNOTSUPP, and other interfaces
// give ENODEV.
int plat_net_ioctl(int /*sock*/, unsigned long request, void* arg) {
  auto* ifr = static_cast<ifreq*>(arg);
  if (request != SIOCETHTOOL || !ifr) {
    errno = EOPNOTSUPP;
    return -1;
  }
  auto* value = reinterpret_cast<ethtool_value*>(ifr->ifr_data);
  if (!value || value->cmd != ETHTOOL_GLINK) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // The comparison is bounded by IFNAMSIZ, the size of ifr_name.
  if (std::strncmp(ifr->ifr_name, "eth0", IFNAMSIZ) != 0) {
    errno = ENODEV;
    return -1;
  }
  value->data = link_up() ? 1 : 0;
  return 0;
}
