/*
 * Tests the platform's faac encoder interface. faacEncOpen reports input samples per frame and
 * maximum output bytes. The configuration is read through a pointer, changed and handed back.
 * faacEncSetConfiguration returns 1 when it accepts and 0 when it refuses, and a refused
 * configuration must leave the previous one in force. Unsupported rates, zero channels and null
 * output pointers make open return null.
 */
#include "platform/faac.h"

#include <gtest/gtest.h>

namespace {

TEST(FaacEncoder, OpensConfiguresAndCloses) {
  unsigned long input = 0, max_out = 0;
  faacEncHandle h = faacEncOpen(8000, 1, &input, &max_out);
  ASSERT_NE(h, nullptr);
  // 1024 input samples per frame for mono at 8000 Hz, at most 768 output bytes.
  EXPECT_EQ(input, 1024u);
  EXPECT_EQ(max_out, 768u);
  faacEncConfigurationPtr c = faacEncGetCurrentConfiguration(h);
  ASSERT_NE(c, nullptr);
  c->mpegVersion = MPEG2;
  c->useTns = 1;
  c->bitRate = 32000;
  c->bandWidth = 3000;
  c->outputFormat = RAW_STREAM;
  c->inputFormat = FAAC_INPUT_FLOAT;
  EXPECT_EQ(faacEncSetConfiguration(h, c), 1);
  EXPECT_EQ(faacEncGetCurrentConfiguration(h)->bitRate, 32000u);
  EXPECT_EQ(faacEncGetCurrentConfiguration(h)->outputFormat, RAW_STREAM);
  EXPECT_EQ(faacEncClose(h), 0);
}

TEST(FaacEncoder, RefusedConfigurationKeepsThePreviousOne) {
  struct Case { const char* what; void (*spoil)(faacEncConfiguration*); };
  const Case cases[] = {
      {"main profile", [](faacEncConfiguration* c) { c->aacObjectType = MAIN; }},
      {"unknown version", [](faacEncConfiguration* c) { c->mpegVersion = 7; }},
      {"no input format", [](faacEncConfiguration* c) { c->inputFormat = FAAC_INPUT_NULL; }},
      {"unknown output", [](faacEncConfiguration* c) { c->outputFormat = 2; }},
      {"bit rate beyond the frame size", [](faacEncConfiguration* c) { c->bitRate = 10000000; }},
  };
  unsigned long input = 0, max_out = 0;
  faacEncHandle h = faacEncOpen(8000, 1, &input, &max_out);
  ASSERT_NE(h, nullptr);
  for (const auto& k : cases) {
    faacEncConfigurationPtr c = faacEncGetCurrentConfiguration(h);
    // before is a copy, so it keeps the values from ahead of the change for the comparison.
    const faacEncConfiguration before = *c;
    k.spoil(c);
    EXPECT_EQ(faacEncSetConfiguration(h, c), 0) << k.what;
    EXPECT_EQ(faacEncGetCurrentConfiguration(h)->aacObjectType, before.aacObjectType) << k.what;
    EXPECT_EQ(faacEncGetCurrentConfiguration(h)->bitRate, before.bitRate) << k.what;
  }
  EXPECT_EQ(faacEncClose(h), 0);
}

TEST(FaacEncoder, UnsupportedInputIsRefusedAtOpen) {
  unsigned long input = 0, max_out = 0;
  // Rejected in turn: a 1000 Hz rate, zero channels and a null input-size pointer.
  EXPECT_EQ(faacEncOpen(1000, 1, &input, &max_out), nullptr);
  EXPECT_EQ(faacEncOpen(8000, 0, &input, &max_out), nullptr);
  EXPECT_EQ(faacEncOpen(8000, 1, nullptr, &max_out), nullptr);
  // Closing a null handle returns -1.
  EXPECT_EQ(faacEncClose(nullptr), -1);
}

}  // namespace
