#pragma once
// The door-bus board of call control with the DP handlers on it: commands and
// queries as the SDK's message thread hands them over, and the DP reports the
// recording SDK double received, as "type id value" lines.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "src/Control/DpHandler.h"
#include "src/Control/SdkGlue.h"
#include "src/Media/osd.h"
#include "src/Media/osd_overlay.h"
#include "tests/door_bus/door_bus_fixture.h"
#include "tests/osd/osd_fixture.h"
#include "tests/ipc_sdk_double/ipc_sdk_double.h"

using Strings = std::vector<std::string>;

struct DpHandlerTest : DoorBusTest {
  bool overlays = false;

  // The cloud reported online (MQTT status 7) before the test starts.
  virtual bool StartOnline() const { return true; }

  void SetUp() override {
    DoorBusTest::SetUp();
    ipc_double::reset();
    std::filesystem::create_directories(root + "/mnt/sdcard");
    if (StartOnline()) IPC_APP_net_status_cb(7);
  }

  void TearDown() override {
    if (overlays) OsdDeInit();
    DoorBusTest::TearDown();
  }

  // The lock and gate pictures and the regions to show them in.
  void WithOverlays() {
    link_resources(root);
    ASSERT_EQ(OsdInit(), 0);
    overlays = true;
  }

  static DpObject Bool(uint8_t id, int value) {
    DpObject dp{id, PROP_BOOL, {}, 0};
    dp.value.dp_bool = value;
    return dp;
  }
  static DpObject Value(uint8_t id, int value) {
    DpObject dp{id, PROP_VALUE, {}, 0};
    dp.value.dp_value = value;
    return dp;
  }
  static DpObject Enum(uint8_t id, uint32_t index) {
    DpObject dp{id, PROP_ENUM, {}, 0};
    dp.value.dp_enum = index;
    return dp;
  }
  static DpObject Str(uint8_t id, const char* text) {
    DpObject dp{id, PROP_STR, {}, 0};
    dp.value.dp_str = text;
    return dp;
  }

  static void Command(std::initializer_list<DpObject> objects) {
    std::vector<DpObject> dps(objects);
    DpCommand cmd{1, 0, nullptr, static_cast<uint32_t>(dps.size()), dps.data()};
    IPC_APP_dp_cmd_cb(&cmd);
  }

  static void Query(std::initializer_list<uint8_t> ids) {
    std::vector<uint8_t> list(ids);
    DpQuery query{nullptr, static_cast<uint32_t>(list.size()), list.data()};
    IPC_APP_dp_query_cb(&query);
  }

  // Reports so far ("bool 105 1", "str 231 ..."), optionally only those of one DP.
  static std::vector<std::string> Reports(int id = -1) {
    static const char* const kTypes[] = {"bool", "value", "str", "enum", "bitmap"};
    std::vector<std::string> lines;
    for (const auto& r : ipc_double::dps())
      if (id < 0 || r.id == id) lines.push_back(std::string(kTypes[r.type]) + " " + std::to_string(r.id) + " " + r.value);
    return lines;
  }

  static void ClearReports() {
    std::lock_guard lock(ipc_double::rec().mutex);
    ipc_double::rec().dps.clear();
    ipc_double::rec().dpTimes.clear();
  }

  // Frames the indoor stations received once the bus thread sent what is queued.
  Strings BusFrames() {
    for (int i = 0; i < 3; ++i) TalkDataPass();
    return StationFrames(60);
  }

  // The file of a stored setting; empty when there is none.
  std::string Setting(const std::string& key) const { return read("/DeviceInfo/zubo.cfgs/" + key); }

  // The channel information as the phone receives it: quotes escaped once.
  static std::string ChannelInfo(int cc, const std::string& name1, const std::string& name2) {
    return R"({\"res\":1,\"err\":0,\"cc\":)" + std::to_string(cc) + R"(,\"chs\":[{\"id\":1,\"n\":\")" + name1 +
           R"(\"},{\"id\":2,\"n\":\")" + name2 + R"(\"}]})";
  }
};
