// The DP table: settings stored and read back, refused values, rows that only
// print or echo, queries that report without acting, reports while offline.
#include <sys/msg.h>

#include "src/Control/BoardFiles.h"
#include "src/Control/SettingsStore.h"
#include "src/Control/UserSettings.h"
#include "tests/dp_handler/dp_fixture.h"

namespace {


// One row per stored setting: the command object, the file name under /DeviceInfo/zubo.cfgs/, the
// exact file text with its trailing newline, and one report line expected both after the command
// and after a query of the same id.
struct SettingCase {
  DpObject dp;
  const char* key;
  const char* stored;    // file content after the command
  const char* reported;  // the report after the command and after a query
};

// Each row's report equals the value it wrote. The same expectation is checked after a query,
// which can only pass if the handler reports what the store holds.
const SettingCase kSettings[] = {
    {DpHandlerTest::Bool(105, 1), "zubo_sleep_mode", "1\n", "bool 105 1"},
    {DpHandlerTest::Bool(101, 1), "zubo_light_onoff", "1\n", "bool 101 1"},
    {DpHandlerTest::Bool(103, 1), "zubo_flip_onoff", "1\n", "bool 103 1"},
    {DpHandlerTest::Bool(104, 0), "zubo_watermark_onoff", "0\n", "bool 104 0"},
    {DpHandlerTest::Bool(107, 1), "zubo_wdr_onoff", "1\n", "bool 107 1"},
    {DpHandlerTest::Enum(108, 2), "zubo_night_mode", "2\n", "enum 108 2"},
    {DpHandlerTest::Bool(134, 1), "zubo_alarm_on_off", "1\n", "bool 134 1"},
    {DpHandlerTest::Enum(106, 2), "zubo_alarm_sen", "2\n", "enum 106 2"},
    {DpHandlerTest::Bool(168, 1), "alarm_zone_on_off", "1\n", "bool 168 1"},
    {DpHandlerTest::Bool(150, 1), "zubo_sd_record_on_off", "1\n", "bool 150 1"},
    {DpHandlerTest::Enum(151, 1), "zubo_sd_record_mode", "1\n", "enum 151 1"},
    {DpHandlerTest::Bool(170, 1), "zubo_human_fliter", "1\n", "bool 170 1"},
    {DpHandlerTest::Bool(138, 1), "zubo_blub_on_off", "1\n", "bool 138 1"},
};

// ClearReports runs before each command and each query, so Reports() holds only that step's lines
// and a row's expectation is never mixed with the one before.
TEST_F(DpHandlerTest, SettingsAreStoredAndReportedAsReadBack) {
  for (const auto& c : kSettings) {
    ClearReports();
    Command({c.dp});
    EXPECT_EQ(Setting(c.key), c.stored) << c.key;
    EXPECT_EQ(Reports(), Strings{c.reported}) << c.key;
    ClearReports();
    Query({c.dp.dpid});
    EXPECT_EQ(Reports(), Strings{c.reported}) << "query " << c.key;
  }
  // The time stamp and the motion alarm follow their switches.
  EXPECT_EQ(AlarmSettings.watermarkOnOff, 0);
  EXPECT_EQ(AlarmSettings.alarmOnOff, 1);
}

// Every refused command still answers with one report, and that report carries the stored value,
// not the refused one.
TEST_F(DpHandlerTest, RefusedValuesStoreNothingAndReportTheStoredValue) {
  struct Case {
    const char* what;
    DpObject dp;
    const char* key;
    const char* reported;
  };
  // The stored values are written first so each refused command has a known value to report. Night
  // mode and sensitivity are stored as text and the others as numbers.
  IPC_APP_cfg_set_int("zubo_sleep_mode", 1);
  IPC_APP_cfg_set_int("zubo_light_onoff", 1);
  IPC_APP_cfg_set_int("zubo_human_fliter", 1);
  IPC_APP_cfg_set_int("zubo_sd_record_mode", 1);
  IPC_APP_cfg_set_str("zubo_night_mode", "2");
  IPC_APP_cfg_set_str("zubo_alarm_sen", "1");
  // The refusals cover bools outside 0 and 1, a value object sent to a bool row, an enum of two
  // digits, sensitivity 3 when 2 is the highest accepted, and bool objects sent to enum rows.
  const Case cases[] = {
      {"bool 2", Bool(105, 2), "zubo_sleep_mode", "bool 105 1"},
      {"bool -1", Bool(170, -1), "zubo_human_fliter", "bool 170 1"},
      {"value for a bool", Value(101, 0), "zubo_light_onoff", "bool 101 1"},
      {"enum beyond one digit", Enum(108, 10), "zubo_night_mode", "enum 108 2"},
      {"sensitivity beyond 2", Enum(106, 3), "zubo_alarm_sen", "enum 106 1"},
      {"bool for an enum", Bool(106, 0), "zubo_alarm_sen", "enum 106 1"},
      {"bool for the record mode", Bool(151, 0), "zubo_sd_record_mode", "enum 151 1"},
  };
  for (const auto& c : cases) {
    // The file is read before the command, so the check covers both a changed file and a newly
    // created one.
    std::string before = Setting(c.key);
    ClearReports();
    Command({c.dp});
    EXPECT_EQ(Setting(c.key), before) << c.what;
    EXPECT_EQ(Reports(), Strings{c.reported}) << c.what;
  }
}

// The zone text is echoed in the report, and its region0 fields land in AlarmSettings: x goes to
// zoneX and ylen to zoneHeight.
TEST_F(DpHandlerTest, AlarmZoneDrawIsAppliedAndAMissingTextRefused) {
  const char* zone = R"({"num":1,"region0":{"x":10,"y":20,"xlen":30,"ylen":40}})";
  Command({Str(169, zone)});
  EXPECT_EQ(Reports(), Strings{std::string("str 169 ") + zone});
  EXPECT_EQ(AlarmSettings.zoneX, 10);
  EXPECT_EQ(AlarmSettings.zoneHeight, 40);
  // A null text, a bool object and unparsable JSON are each refused. The report still repeats the
  // last accepted zone, and zoneX keeps 10.
  for (const DpObject& refused : {Str(169, nullptr), Bool(169, 1), Str(169, "{broken")}) {
    ClearReports();
    Command({refused});
    EXPECT_EQ(Reports(), Strings{std::string("str 169 ") + zone});
    EXPECT_EQ(AlarmSettings.zoneX, 10);
  }
}

// Reports follow the order of the objects in one command. Id 250 sends a bool but adds no report,
// and it does not stop the objects before it.
TEST_F(DpHandlerTest, ObjectsOfOneCommandAreHandledInOrder) {
  Command({Bool(101, 1), Bool(104, 0), Bool(250, 1)});
  EXPECT_EQ(Reports(), (Strings{"bool 101 1", "bool 104 0"}));
}

// An empty expectation means the value was refused and nothing is reported. Some rows answer with
// a fixed value whatever is sent: 116 and 132 report 1 for a 0, 179 answers a bool with enum 0,
// 136 reports the text -1, 145 reports 80 and 146 reports enum 1.
TEST_F(DpHandlerTest, PrintOnlyRowsEchoCheckedValues) {
  struct Case {
    DpObject dp;
    Strings reported;
  };
  const Case cases[] = {
      {Enum(119, 3), {"enum 119 3"}},
      {Enum(119, 6), {"enum 119 6"}},
      {Enum(119, 7), {}},
      {Bool(116, 0), {"bool 116 1"}},
      {Bool(132, 0), {"bool 132 1"}},
      {Bool(161, 1), {"bool 161 1"}},
      {Bool(161, 2), {}},
      {Enum(175, 2), {"enum 175 2"}},
      {Bool(175, 1), {}},
      {Bool(174, 0), {"bool 174 0"}},
      {Enum(176, 1), {"enum 176 1"}},
      {Str(177, "08:00-09:00"), {}},
      {Bool(179, 1), {"enum 179 0"}},
      {Bool(178, 1), {}},
      {Enum(190, 4), {"enum 190 4"}},
      {Enum(190, 10), {}},
      {Enum(199, 9), {"enum 199 9"}},
      {Bool(136, 1), {"str 136 -1"}},
      {Bool(139, 1), {}},
      {Bool(143, 1), {}},
      {Bool(145, 1), {"value 145 80"}},
      {Bool(146, 1), {"enum 146 1"}},
      {Value(147, 20), {"value 147 20"}},
      {Bool(147, 1), {}},
  };
  for (const auto& c : cases) {
    ClearReports();
    Command({c.dp});
    // The id and the type are cast to int so gtest prints them as numbers, not as characters.
    EXPECT_EQ(Reports(), c.reported) << int(c.dp.dpid) << " type " << int(c.dp.type);
  }
}

// A query of 231 reports the channel information built from LoadChannelNames, with cc 0 and the
// two door names.
TEST_F(DpHandlerTest, QueriesReportCurrentValuesAndNeverAct) {
  IPC_APP_cfg_set_int("zubo_sleep_mode", 1);
  LoadChannelNames();
  Query({105, 145, 146, 179, 231});
  EXPECT_EQ(Reports(), (Strings{"bool 105 1", "value 145 80", "enum 146 1", "enum 179 0",
                                "str 231 " + ChannelInfo(0, "Door 1", "Door 2")}));

  // Rows that act or only print: nothing reported, nothing done.
  ClearReports();
  // The mark limits the failure loop below to platform events raised by the second query.
  size_t mark = sim_event_count();
  // Ids 111 and 112 start a format and an unmount when commanded. Queried here, neither they nor
  // the print-only rows may report anything or act.
  Query({111, 112, 116, 119, 132, 136, 139, 143, 147, 148, 161, 174, 175, 176, 177, 178, 190, 199, 232,
         241, 242, 250});
  EXPECT_TRUE(Reports().empty());
  // A query must queue no bus order, raise no platform event, start no unlock relay timer and
  // leave the format status at 0.
  EXPECT_TRUE(TakeOrders().empty());
  auto events = plat_events();
  for (size_t i = mark; i < events.size(); ++i) ADD_FAILURE() << events[i].source << ": " << events[i].text;
  EXPECT_TRUE(TimerStopped(kUnlockRelayTimer));
  EXPECT_EQ(IPC_APP_get_sd_format_status(), 0);
}

// StartOnline returning false makes SetUp skip IPC_APP_net_status_cb(7), so the cloud never goes
// online.
struct DpOfflineTest : DpHandlerTest {
  bool StartOnline() const override { return false; }
};

// While offline, the sleep-mode setting is still stored and the 241 command still queues the bus
// order "13 0 0 0". Of all the reports, only the channel information answering the 231 query is
// sent.
TEST_F(DpOfflineTest, NothingIsReportedExceptTheChannelInformation) {
  LoadChannelNames();
  Command({Bool(105, 1), Bool(241, 1)});
  ResponedDoorbell(0, 0);
  ReportDoorUnlockState(1, 1);
  Query({231});
  EXPECT_EQ(Setting("zubo_sleep_mode"), "1\n");
  EXPECT_EQ(TakeOrders(), Strings{"13 0 0 0"});
  EXPECT_EQ(Reports(), Strings{"str 231 " + ChannelInfo(0, "Door 1", "Door 2")});
}

// Ring states of doors 0 and 1 go to DPs 239 and 240, and unlock states go to 241 and 242. Door 2
// reports nothing, and so does the ring state 5 for door 0.
TEST_F(DpHandlerTest, RingAndUnlockStatesGoToTheDoorsDps) {
  ResponedDoorbell(0, 0);
  ResponedDoorbell(1, 1);
  ResponedDoorbell(2, 0);
  ResponedDoorbell(0, 5);
  ReportDoorUnlockState(0, 1);
  ReportDoorUnlockState(1, 0);
  ReportDoorUnlockState(2, 1);
  EXPECT_EQ(Reports(), (Strings{"enum 239 0", "enum 240 1", "bool 241 1", "bool 242 0"}));
}

// The full report sends the channel information, the two ring and two unlock DPs, then the stored
// settings, the card status 110 and last the time stamp switch 104.
TEST_F(DpHandlerTest, FullReportInItsOrder) {
  LoadChannelNames();
  IPC_APP_cfg_set_int("zubo_alarm_on_off", 1);
  IPC_APP_cfg_set_int("zubo_sd_record_on_off", 1);
  IPC_APP_cfg_set_str("zubo_alarm_sen", "2");
  IPC_APP_cfg_set_int("zubo_human_fliter", 1);
  IPC_APP_cfg_set_int("alarm_zone_on_off", 0);
  IPC_APP_cfg_set_int("zubo_sd_record_mode", 1);
  // The in-memory watermark value 1 is what DP 104 reports. The in-memory alarm switch 0 is
  // replaced by the stored 1, which is both reported as 134 and reloaded into AlarmSettings.
  AlarmSettings.watermarkOnOff = 1;
  AlarmSettings.alarmOnOff = 0;
  IPC_APP_upload_all_status();
  EXPECT_EQ(Reports(), (Strings{"str 231 " + ChannelInfo(0, "Door 1", "Door 2"), "enum 239 1", "enum 240 1",
                                "bool 241 0", "bool 242 0", "bool 134 1", "bool 150 1", "enum 106 2",
                                "bool 170 1", "bool 168 0", "value 110 2", "enum 151 1", "bool 104 1"}));
  // The switches were reloaded into memory.
  EXPECT_EQ(AlarmSettings.alarmOnOff, 1);
  EXPECT_EQ(AlarmSettings.sdRecordOnOff, 1);
}

}  // namespace
