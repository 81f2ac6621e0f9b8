// DP schema binding: limits, member forms and the values each DP gets.
#include "tests/dev_map/dev_map_fixture.h"

namespace {

// A schema and the return code __gw_lc_bind_device must give for it. A record must exist exactly
// when the code is 0.
struct SchemaCase {
  std::string schema;
  int rc;
};

// Each case binds a fresh id (dev0, dev1, ...), so no case meets a record left by another.
TEST_F(DevMapTest, SchemaTable) {
  // Enum names made of unbalanced braces. The case expects them to bind.
  const std::string brace_names = dp_obj(1, R"({"type":"enum","range":["{","}","a{b}c","}}{{"]})");
  // pad makes the object with x set to pad exactly 1024 characters. The object with an empty x has
  // length L and pad has 1024 - L characters, so with L = 80, pad is 944 and obj_1024 is 80 + 944
  // = 1024, while obj_1023 is one shorter.
  const std::string pad(1024 - dp_obj(1, R"({"type":"string","maxlen":1,"x":""})").size(), 'x');
  const std::string obj_1023 = dp_obj(1, R"({"type":"string","maxlen":1,"x":")" + pad.substr(1) + R"("})");
  const std::string obj_1024 = dp_obj(1, R"({"type":"string","maxlen":1,"x":")" + pad + R"("})");
  // Checks the padding arithmetic before any case relies on it.
  ASSERT_EQ(obj_1023.size(), 1023u);
  // 254 DPs bind and 255 fail. An empty array, an object, non-object members, an object over 1023
  // characters and a 64 KB gap fail with -929. Text that does not parse gives -802. Bad DP ids (0,
  // 256, non-integer or non-digit text), missing members and bad string, enum, bitmap or value
  // properties give -803. A float DP gives -920 even after a valid DP.
  const SchemaCase cases[] = {
      {schema_of(254), 0},
      {schema_of(255), -929},
      {"[]", -929},
      {"{}", -929},
      {"[1,2]", -929},
      {"not json", -802},
      {"[" + brace_names + "]", 0},
      {"[" + obj_1023 + "]", 0},
      {"[" + obj_1024 + "]", -929},
      {"[" + dp_obj(1) + "," + std::string(65536, ' ') + "]", -929},
      {R"([{"id":"101","mode":"rw","property":{"type":"bool"}}])", 0},
      {"[" + dp_obj(0) + "]", -803},
      {"[" + dp_obj(256) + "]", -803},
      {R"([{"id":"x","mode":"rw","property":{"type":"bool"}}])", -803},
      {R"([{"id":"1x","mode":"rw","property":{"type":"bool"}}])", -803},
      {R"([{"id":1.5,"mode":"rw","property":{"type":"bool"}}])", -803},
      {R"([{"mode":"rw","property":{"type":"bool"}}])", -803},
      {R"([{"id":1,"property":{"type":"bool"}}])", -803},
      {R"([{"id":1,"mode":"rw"}])", -803},
      {R"([{"id":1,"mode":"rw","property":{}}])", -803},
      {R"([{"id":1,"mode":"rw","type":"raw"}])", 0},  // raw DPs need no property
      {"[" + dp_obj(1, R"({"type":"string","maxlen":65535})") + "]", 0},
      {"[" + dp_obj(1, R"({"type":"string","maxlen":65536})") + "]", -803},
      {"[" + dp_obj(1, R"({"type":"string","maxlen":4294967295})") + "]", -803},
      {"[" + dp_obj(1, R"({"type":"string","maxlen":-1})") + "]", -803},
      {"[" + dp_obj(1, R"({"type":"string"})") + "]", -803},
      {"[" + dp_obj(1, R"({"type":"enum","range":[]})") + "]", -803},
      {"[" + dp_obj(1, R"({"type":"enum"})") + "]", -803},
      {"[" + dp_obj(1, R"({"type":"enum","range":["a",1]})") + "]", -803},
      {"[" + dp_obj(1, R"({"type":"bitmap"})") + "]", -803},
      {"[" + dp_obj(1, R"({"type":"value","max":2147483648})") + "]", -803},
      {"[" + dp_obj(1, R"({"type":"float"})") + "]", -920},
      {"[" + dp_obj(1) + "," + dp_obj(2, R"({"type":"float"})") + "]", -920},
  };
  int n = 0;
  for (const SchemaCase& c : cases) {
    const std::string id = "dev" + std::to_string(n++);
    const DevIf d = dev(id.c_str());
    // The schema is cut to 200 characters in the failure message because one case is over 64 KB.
    EXPECT_EQ(__gw_lc_bind_device(&d, c.schema.c_str()), c.rc) << c.schema.substr(0, 200);
    DevHandle h = get_dev_cntl(id.c_str());
    // A failed bind must leave no record under the id.
    EXPECT_EQ(static_cast<bool>(h), c.rc == 0) << c.schema.substr(0, 200);
  }
}

// The 1024-character limit counts the object as cJSON prints it compact: escapes,
// fractions and large numbers included, whatever the text's own spacing.
TEST_F(DevMapTest, ObjectLimitCountsTheCompactForm) {
  // The body mixes spacing, fractions, exponents, null, booleans, an array and escapes, so its
  // compact form differs in length from its text.
  const std::string body = R"({ "id" : 1, "mode":"rw", "f":0.1, "g":1e300, "h":-3.25e-7, "n":null, "t":true,)"
                           R"( "a":[1, 2.5, false], "e":"\u0001\n\"\\/\u00e9", "property":{"type":"bool"}, "x":")";
  auto with_pad = [&](size_t n) { return body + std::string(n, 'x') + R"("})"; };
  // base is the compact printed length with no padding. Each 'x' prints as one character, so a pad
  // of 1023 - base gives a 1023-character compact object and 1024 - base gives 1024. For example,
  // base 300 gives a pad of 723.
  cJSON* parsed = cJSON_Parse(with_pad(0).c_str());
  char* printed = cJSON_PrintUnformatted(parsed);
  const size_t base = std::strlen(printed);
  cJSON_free(printed);
  cJSON_Delete(parsed);
  const DevIf a = dev("a"), b = dev("b");
  EXPECT_EQ(__gw_lc_bind_device(&a, ("[" + with_pad(1023 - base) + "]").c_str()), 0);
  EXPECT_EQ(__gw_lc_bind_device(&b, ("[" + with_pad(1024 - base) + "]").c_str()), -929);
}

TEST_F(DevMapTest, DpFieldsFromTheSchema) {
  const std::string schema =
      "[" + dp_obj(1, R"({"type":"value","min":-5,"max":100,"scale":2})", R"(,"trigger":"direct","stat":"total")") + "," +
      R"({"id":"101","mode":"ro","type":"obj","trigger":"pulse","stat":"x","property":{"type":"string","maxlen":8}},)" +
      R"({"id":3,"mode":"wr","passive":true,"property":{"type":"enum","range":["{","}","a{b}c"]}},)" +
      R"({"id":4,"mode":"rw","type":"raw"},)" + R"({"id":5,"mode":"rw","type":"file"},)" +
      dp_obj(6, R"({"type":"bitmap","maxlen":30})") + "]";
  const DevIf d = dev("d1");
  ASSERT_EQ(__gw_lc_bind_device(&d, schema.c_str()), 0);
  DevHandle h = get_dev_cntl("d1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->attach, 1);
  EXPECT_EQ(h->preprocess, 1);
  EXPECT_EQ(h->dp_num, 6);
  // Every DP gets window 60, limit 200 and passive 0, including DP 3, whose schema says passive
  // true.
  for (int i = 0; i < h->dp_num; ++i) {
    EXPECT_EQ(h->dp()[i].window, 60);
    EXPECT_EQ(h->dp()[i].limit, 200);
    EXPECT_EQ(h->dp()[i].dp_desc.passive, 0);
  }
  const DpCntl& v = h->dp()[0];
  EXPECT_EQ(v.dp_desc.mode, DP_MODE_RW);
  EXPECT_EQ(v.dp_desc.trig_t, DP_TRIG_DIRECT);
  EXPECT_EQ(v.dp_desc.stat, DP_STAT_TOTAL);
  EXPECT_EQ(v.dp_desc.prop_tp, PROP_VALUE);
  EXPECT_EQ(v.prop.prop_value.min, -5);
  EXPECT_EQ(v.prop.prop_value.max, 100);
  EXPECT_EQ(v.prop.prop_value.scale, 2);
  const DpCntl& s = h->dp()[1];
  EXPECT_EQ(s.dp_desc.dpid, 101);
  EXPECT_EQ(s.dp_desc.mode, DP_MODE_RO);
  EXPECT_EQ(s.dp_desc.trig_t, DP_TRIG_PULSE);
  // A stat text other than total, here "x", maps to DP_STAT_OTHER.
  EXPECT_EQ(s.dp_desc.stat, DP_STAT_OTHER);
  EXPECT_EQ(s.prop.prop_str.max_len, 8u);
  ASSERT_NE(s.prop.prop_str.value, nullptr);
  // ASan flags this write if the buffer is shorter.
  s.prop.prop_str.value[8] = 'x';  // max_len + 1 bytes
  const DpCntl& e = h->dp()[2];
  // Mode "wr" is kept apart from "rw" as DP_MODE_WR.
  EXPECT_EQ(e.dp_desc.mode, DP_MODE_WR);
  ASSERT_EQ(e.prop.prop_enum.cnt, 3);
  EXPECT_STREQ(e.prop.prop_enum.names[0], "{");
  EXPECT_STREQ(e.prop.prop_enum.names[1], "}");
  EXPECT_STREQ(e.prop.prop_enum.names[2], "a{b}c");
  EXPECT_EQ(h->dp()[3].dp_desc.type, DP_TYPE_RAW);
  EXPECT_EQ(h->dp()[4].dp_desc.type, DP_TYPE_FILE);
  // A bitmap takes its maxlen from the property, here 30.
  EXPECT_EQ(h->dp()[5].prop.prop_bitmap.max_len, 30u);
  EXPECT_EQ(h->dp()[0].dp_desc.stat, DP_STAT_TOTAL);
}

}  // namespace
