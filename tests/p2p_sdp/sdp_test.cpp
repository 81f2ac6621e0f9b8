// Session descriptions: parser rows, builder, negotiation and the KCP offer/answer round.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "p2p/src/sdp/zubo_sdp.h"
#include "tests/p2p_sdp/sdp_fixture.h"

namespace {

using sdp_test::Session;

// 32 bytes as hex pairs: 8 + 95 characters, the same shape as a real fingerprint.
const std::string kFingerprint =
    "sha-256 7A:DC:1E:A0:C7:BB:96:1C:AC:1B:12:FD:8C:FD:47:D7:23:B1:A4:2E:D1:92:F4:73:21:6A:87:75:77:18:96:DA";

// A remote description parsed from text.
struct Parsed {
  zubo_p2p_sdp_t d{};
  // Initialised as a remote description (last argument 2, as the fixture uses for remote), then
  // the copy of text is parsed.
  explicit Parsed(std::string text) {
    zubo_p2p_sdp_init(&d, "", "", "", nullptr, nullptr, 2);
    zubo_p2p_sdp_parse(&d, text.data());
  }
  ~Parsed() { zubo_p2p_sdp_free(&d); }
  // Each audio codec as "pt name/clock/channels", for example "0 PCMU/8000/1".
  std::vector<std::string> audio() const {
    std::vector<std::string> out;
    for (auto* c = d.audio.codecs; c != nullptr; c = c->next) {
      out.push_back(std::to_string(c->pt) + " " + c->name + "/" + std::to_string(c->clock) + "/" +
                    std::to_string(c->channels));
    }
    return out;
  }
  std::vector<std::string> video() const {
    std::vector<std::string> out;
    for (auto* c = d.video.codecs; c != nullptr; c = c->next) {
      // Each video codec as "pt name/clock apt N". A type without rtpmap shows "/0", and apt is -1
      // without an apt fmtp.
      out.push_back(std::to_string(c->pt) + " " + c->name + "/" + std::to_string(c->clock) + " apt " +
                    std::to_string(c->apt));
    }
    return out;
  }
  std::vector<std::string> candidates() const {
    std::vector<std::string> out;
    // Parsing adds an empty line as an end mark after the candidates, which is counted in the
    // expected sizes below.
    for (auto* c = d.candidates; c != nullptr; c = c->next) out.push_back(c->line);
    return out;
  }
};

// The smallest session head. The parser skips its first line, v=0.
const std::string kHead = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

TEST(SdpParse, FixtureOffersOfChromiumAndAiortc) {
  struct Row {
    const char* file;
    std::vector<std::string> media;
    const char* stream;
    uint32_t audio_ssrc, audio_rtx, video_ssrc, video_rtx;
    size_t video_entries;
    size_t candidates;  // with the end mark
    const char* ufrag;
  };
  // The aiortc fixture has a stream id of "*" and three candidates counting the end mark. Only its
  // audio SSRC has no RTX partner. The Chromium fixtures carry no candidates.
  const Row rows[] = {
      {"chromium_audio_video_data.sdp", {"0:audio", "1:video", "2:"}, "", 842619105, 0, 0, 0, 34, 0, "vB0j"},
      {"chromium_audio_video.sdp", {"0:audio", "1:video"}, "", 2796639309u, 0, 0, 0, 34, 0, "5txA"},
      // Per-section transports: only the first (bundle-tag) section's credentials and candidates count.
      {"aiortc_audio_video.sdp", {"0:audio", "1:video"}, "*", 463389223, 0, 956840012, 1672618111, 6, 3, "dhPd"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    Parsed p(sdp_test::fixture(r.file));
    EXPECT_EQ(sdp_test::media_of(p.d), r.media);
    EXPECT_STREQ(p.d.stream_id, r.stream);
    // Whatever audio the fixture offers, only payload type 0 survives parsing.
    EXPECT_EQ(p.audio(), std::vector<std::string>{"0 PCMU/8000/1"}) << "only payload type 0 is kept";
    EXPECT_EQ(p.d.audio.negotiated.ssrc, r.audio_ssrc);
    EXPECT_EQ(p.d.audio.rtx_ssrc, r.audio_rtx) << "an msid line of the same source names no RTX stream";
    EXPECT_EQ(p.d.video.negotiated.ssrc, r.video_ssrc);
    EXPECT_EQ(p.d.video.rtx_ssrc, r.video_rtx);
    EXPECT_EQ(p.video().size(), r.video_entries);
    EXPECT_EQ(p.candidates().size(), r.candidates);
    EXPECT_STREQ(p.d.ice_ufrag, r.ufrag);
    EXPECT_EQ(std::strncmp(p.d.fingerprint, "sha-256 ", 8), 0);
    EXPECT_EQ(std::strlen(p.d.fingerprint), 8u + 95u);
  }
}

TEST(SdpParse, LineRows) {
  struct Row {
    const char* name;
    std::string body;  // after the session head
    std::vector<std::string> media;
    std::vector<std::string> audio;
    std::vector<std::string> video;
  };
  // 65 characters, one over what a mid may hold, so this mid is dropped and the next one kept.
  const std::string long65(65, 'm');
  // In these rows a second rtpmap for type 0 replaces the first and gets 1 channel because it
  // names none. An 11-digit payload number is skipped while its neighbours stay. Audio not on
  // SAVPF keeps its mid but an empty type. A 32-character codec name leaves the codec nameless.
  const Row rows[] = {
      {"audio 111 0 8 keeps only PCMU",
       "m=audio 9 UDP/TLS/RTP/SAVPF 111 0 8\r\na=rtpmap:111 opus/48000/2\r\n",
       {},
       {"0 PCMU/8000/1"},
       {}},
      {"video without rtpmap stays nameless",
       "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n",
       {},
       {},
       {"96 /0 apt -1", "97 /0 apt -1"}},
      {"rtpmap without channels gives 1",
       "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=rtpmap:0 PCMU/16000/2\r\na=rtpmap:0 XYZ/8000\r\n",
       {},
       {"0 XYZ/8000/1"},
       {}},
      {"fmtp apt and rtx",
       "m=video 9 RTP/SAVPF 96 97\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 rtx/90000\r\n"
       "a=fmtp:97 apt=96\r\na=fmtp:96 packetization-mode=1\r\n",
       {},
       {},
       {"96 H264/90000 apt -1", "97 rtx/90000 apt 96"}},
      {"four mids",
       "a=group:BUNDLE a b c d\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:a\r\n"
       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:b\r\nm=application 9 zubo 6001\r\na=mid:c\r\n"
       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d\r\n",
       {"a:audio", "b:video", "c:zubo", "d:"},
       {"0 PCMU/8000/1"},
       {"96 /0 apt -1"}},
      {"audio without SAVPF is not ours", "a=group:BUNDLE x\r\nm=audio 9 RTP/AVP 0\r\na=mid:x\r\n", {"x:"}, {}, {}},
      {"over-long mid ignored", "a=group:BUNDLE " + long65 + " ok\r\n", {"ok:"}, {}, {}},
      {"over-long codec name ignored",
       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 " + std::string(32, 'N') + "/90000\r\n",
       {},
       {},
       {"96 /0 apt -1"}},
      {"over-long payload number ignored",
       "m=video 9 UDP/TLS/RTP/SAVPF 96 12345678901 97\r\n",
       {},
       {},
       {"96 /0 apt -1", "97 /0 apt -1"}},
      {"first line is never read", "", {}, {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Parsed p(kHead + r.body);
    EXPECT_EQ(sdp_test::media_of(p.d), r.media);
    EXPECT_EQ(p.audio(), r.audio);
    EXPECT_EQ(p.video(), r.video);
  }
  // The text starts with an m= line and no head. That first line is skipped, but the lines after
  // it are still read.
  Parsed first("m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=ice-ufrag:abcd\r\n");
  EXPECT_TRUE(first.audio().empty()) << "the first line is skipped whatever it holds";
  EXPECT_STREQ(first.d.ice_ufrag, "abcd");
}

TEST(SdpParse, ValueRows) {
  // The limits shown: ice_pwd holds 127 characters, fingerprint 255 and aes_key 47. One character
  // more is rejected.
  const std::string pwd127(127, 'p'), pwd128(128, 'p');
  const std::string fp255(255, 'f'), fp256(256, 'f');
  const std::string key47(47, 'a'), key48(48, 'a');
  Parsed fits(kHead + "a=ice-ufrag:u1\r\na=ice-pwd:" + pwd127 + "\r\na=fingerprint:" + fp255 +
              "\r\na=aes-key:" + key47 + "\r\n");
  EXPECT_EQ(std::string(fits.d.ice_pwd), pwd127);
  EXPECT_EQ(std::string(fits.d.fingerprint), fp255);
  EXPECT_EQ(std::string(fits.d.aes_key), key47);
  // An earlier value that fits is kept when a later one is too long, and aes_key stays empty.
  Parsed cut(kHead + "a=ice-pwd:good\r\na=ice-pwd:" + pwd128 + "\r\na=fingerprint:sha-1 AA\r\na=fingerprint:" + fp256 +
             "\r\na=aes-key:" + key48 + "\r\n");
  EXPECT_STREQ(cut.d.ice_pwd, "good") << "a value longer than its field leaves the field as it was";
  EXPECT_STREQ(cut.d.fingerprint, "sha-1 AA");
  EXPECT_STREQ(cut.d.aes_key, "");

  Parsed wms(kHead + "a=msid-semantic: WMS\r\n");
  EXPECT_STREQ(wms.d.stream_id, "") << "WMS alone names no stream";
  // Only msid lines naming stream s1 set a track id, so "other tX" is ignored.
  Parsed named(kHead +
               "a=msid-semantic: WMS s1\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=msid:s1 tA\r\n"
               "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=msid:other tX\r\na=msid:s1 tV\r\n");
  EXPECT_STREQ(named.d.stream_id, "s1");
  EXPECT_STREQ(named.d.audio.track_id, "tA");
  EXPECT_STREQ(named.d.video.track_id, "tV");

  // In each section the first accepted SSRC is the negotiated one and the next becomes rtx_ssrc.
  // 4294967296 does not fit 32 bits and 22's cname is 65 characters, so both lines are ignored.
  // cname ends as "second", the last accepted one.
  Parsed ssrc(kHead +
              "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=ssrc:11 cname:first\r\na=ssrc:11 msid:- t\r\n"
              "a=ssrc:12 cname:second\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ssrc:4294967295\r\n"
              "a=ssrc:4294967296 cname:big\r\na=ssrc:21\r\na=ssrc:" +
              std::string("22 cname:") + std::string(65, 'c') + "\r\n");
  EXPECT_EQ(ssrc.d.audio.negotiated.ssrc, 11u);
  EXPECT_EQ(ssrc.d.audio.rtx_ssrc, 12u);
  EXPECT_EQ(ssrc.d.video.negotiated.ssrc, 4294967295u);
  EXPECT_EQ(ssrc.d.video.rtx_ssrc, 21u) << "an SSRC over 32 bits and an over-long cname are ignored";
  EXPECT_STREQ(ssrc.d.cname, "second");

  Parsed fid(kHead +
             "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ssrc-group:FID 5 6\r\na=ssrc:5 cname:c\r\na=ssrc:6 cname:c\r\n");
  // The FID group orders the pair: 5 becomes the media SSRC and 6 the RTX SSRC.
  EXPECT_EQ(fid.d.video.negotiated.ssrc, 5u);
  EXPECT_EQ(fid.d.video.rtx_ssrc, 6u);

  Parsed cands(kHead +
               "a=candidate:1 1 UDP 5 10.0.0.1 9 typ host\r\na=candidate:1 1 UDP 5 10.0.0.1 9 typ host\r\n"
               "a=candidate:2 1 UDP 5 10.0.0.2 9 typ host\r\n");
  // The repeated candidate is stored once, and the empty end mark follows the last candidate.
  EXPECT_EQ(cands.candidates(), (std::vector<std::string>{"a=candidate:1 1 UDP 5 10.0.0.1 9 typ host",
                                                          "a=candidate:2 1 UDP 5 10.0.0.2 9 typ host", ""}))
      << "duplicates once, then the end mark";
  Parsed none(kHead);
  // Without any candidate lines there is not even an end mark.
  EXPECT_TRUE(none.candidates().empty());
}

TEST(SdpAesKey, SetAndGetTable) {
  struct Row {
    const char* text;
    int count;
    int rc;
  };
  // 32 hex digits give 16 bytes, and upper case is accepted. Empty text, 31 digits, 34 digits and
  // a 'z' are refused. "0011" gives 2 bytes, while "00" cannot fill 24.
  const Row rows[] = {
      {"00112233445566778899aabbccddeeff", 16, 0},
      {"00112233445566778899AABBCCDDEEFF", 16, 0},
      {"", 16, -1},
      {"00112233445566778899aabbccddeef", 16, -1},
      {"00112233445566778899aabbccddeeff00", 16, -1},
      {"0011223344556677889zaabbccddeeff", 16, -1},
      {"0011", 2, 0},
      {"00", 24, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    zubo_p2p_sdp_t d{};
    zubo_p2p_sdp_init(&d, "", "", "", nullptr, nullptr, 0);
    // The text is written straight into the field, bypassing set_aes_key.
    std::snprintf(d.aes_key, sizeof d.aes_key, "%s", r.text);
    uint8_t key[24];
    // 0xEE marks bytes the call never touched.
    std::memset(key, 0xEE, sizeof key);
    EXPECT_EQ(zubo_p2p_sdp_get_aes_key(&d, key, r.count), r.rc);
    if (r.rc == 0) {
      // The accepted texts spell 00, 11, ..., FF, so byte i is (i % 16) * 0x11; for example, byte
      // 10 is 0xAA.
      for (int i = 0; i < r.count; ++i) EXPECT_EQ(key[i], (i % 16) * 0x11) << i;
      zubo_p2p_sdp_t back{};
      zubo_p2p_sdp_init(&back, "", "", "", nullptr, nullptr, 0);
      // Writing the bytes back must give lower-case hex, so the upper-case row round-trips to the
      // lower-case form.
      EXPECT_EQ(zubo_p2p_sdp_set_aes_key(&back, key, r.count), 0);
      EXPECT_EQ(std::string(back.aes_key), [&] {
        std::string lower(r.text);
        for (char& c : lower) c = static_cast<char>(std::tolower(c));
        return lower;
      }());
    } else {
      EXPECT_EQ(key[0], 0xEE) << "nothing written on refusal";
    }
    zubo_p2p_sdp_free(&d);
  }
  zubo_p2p_sdp_t d{};
  zubo_p2p_sdp_init(&d, "", "", "", nullptr, nullptr, 0);
  uint8_t key[24] = {};
  // 24 bytes need 48 digits but the field holds 47, while 23 bytes give 46 digits.
  EXPECT_EQ(zubo_p2p_sdp_set_aes_key(&d, key, 24), -1) << "48 digits do not fit 47";
  EXPECT_EQ(zubo_p2p_sdp_set_aes_key(&d, key, 23), 0);
  EXPECT_EQ(std::strlen(d.aes_key), 46u);
}

// The caller's offer is parsed and answered by the callee, and then the answer is parsed and
// negotiated by the caller. Both sides must agree on codecs, SSRCs and credentials.
TEST(SdpBuild, WebrtcCallerOfferParsesBackAndNegotiates) {
  Session caller, callee;
  sdp_test::fill_webrtc(&caller, true, kFingerprint, "ufrA", "pwdA-0123456789abcdefghij");
  sdp_test::fill_webrtc(&callee, false, kFingerprint, "ufrB", "pwdB-0123456789abcdefghij");
  char buf[4096];
  const int n = zubo_p2p_sdp_build(&caller.local, "offer", buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::string offer(buf, static_cast<size_t>(n));
  EXPECT_NE(offer.find("a=group:BUNDLE audio0 video0\r\n"), std::string::npos);
  EXPECT_NE(offer.find("m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"), std::string::npos);
  EXPECT_NE(offer.find("a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"), std::string::npos);
  EXPECT_NE(offer.find("a=setup:actpass\r\n"), std::string::npos);

  const std::string answer = sdp_test::answer(&callee, offer);
  ASSERT_FALSE(answer.empty());
  EXPECT_STREQ(callee.local.audio.negotiated.name, "PCMU");
  EXPECT_STREQ(callee.local.video.negotiated.name, "H264");
  EXPECT_EQ(callee.local.video.negotiated.pt, 96);
  EXPECT_EQ(callee.local.video.rtx_mode, 2);
  EXPECT_EQ(callee.local.video.rtx_pt, 97);
  EXPECT_EQ(sdp_test::media_of(callee.local), (std::vector<std::string>{"audio0:audio", "video0:video"}));
  // The offer says actpass, so the answer takes the active role.
  EXPECT_NE(answer.find("a=setup:active\r\n"), std::string::npos);

  std::string text = answer;
  zubo_p2p_sdp_parse(&caller.remote, text.data());
  // The caller negotiates against the answer, and its own sections must stay exactly as offered.
  zubo_p2p_sdp_negotiate(&caller.local, &caller.remote, "answer");
  EXPECT_EQ(sdp_test::media_of(caller.local), (std::vector<std::string>{"audio0:audio", "video0:video"}))
      << "an answer adds no sections";
  EXPECT_EQ(caller.remote.audio.negotiated.ssrc, callee.local.audio.negotiated.ssrc);
  EXPECT_EQ(caller.remote.video.negotiated.ssrc, callee.local.video.negotiated.ssrc);
  EXPECT_EQ(caller.remote.video.rtx_ssrc, callee.local.video.rtx_ssrc);
  EXPECT_EQ(caller.local.video.rtx_mode, 2);
  EXPECT_STREQ(caller.remote.fingerprint, kFingerprint.c_str());
  EXPECT_STREQ(caller.remote.ice_pwd, "pwdB-0123456789abcdefghij");
}

// The key must travel from the caller's offer into the callee's answer and back, and all four
// descriptions must end up with the same negotiated application.
TEST(SdpBuild, KcpOfferThroughCalleeAndBack) {
  const uint8_t key[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 1, 2, 3, 4, 5, 6, 7, 0xff};
  Session caller, callee;
  sdp_test::fill_kcp(&caller, true, key, 2);
  sdp_test::fill_kcp(&callee, false, key, 2);
  // Clearing the callee's key field means any key in the answer must have come from the offer.
  std::memset(callee.local.aes_key, 0, sizeof callee.local.aes_key);
  char buf[2048];
  const int n = zubo_p2p_sdp_build(&caller.local, "offer", buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::string offer(buf, static_cast<size_t>(n));
  EXPECT_NE(offer.find("m=application 9 zubo 6001\r\n"), std::string::npos);
  // The offer carries 2 channels, as both sides were filled with.
  EXPECT_NE(offer.find("a=rtpmap:6001 AES/KCP 2\r\n"), std::string::npos);

  const std::string answer = sdp_test::answer(&callee, offer);
  ASSERT_FALSE(answer.empty());
  EXPECT_NE(answer.find("a=mid:zubo0\r\n"), std::string::npos) << answer;
  // The key bytes 10 32 54 ... ff written as lower-case hex.
  EXPECT_NE(answer.find("a=aes-key:10325476"
                        "98badcfe01020304050607ff\r\n"),
            std::string::npos);
  // The answer carries 3 although both sides were filled with 2, and every description ends with
  // value 3.
  EXPECT_NE(answer.find("a=rtpmap:6001 AES/KCP 3\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=group:BUNDLE zubo0\r\n"), std::string::npos);

  std::string text = answer;
  zubo_p2p_sdp_parse(&caller.remote, text.data());
  zubo_p2p_sdp_negotiate(&caller.local, &caller.remote, "answer");
  uint8_t got[16] = {};
  ASSERT_EQ(zubo_p2p_sdp_get_aes_key(&caller.remote, got, 16), 0);
  EXPECT_EQ(std::memcmp(got, key, 16), 0);
  ASSERT_EQ(zubo_p2p_sdp_get_aes_key(&callee.local, got, 16), 0);
  EXPECT_EQ(std::memcmp(got, key, 16), 0);
  EXPECT_EQ(sdp_test::media_of(caller.remote), std::vector<std::string>{"zubo0:zubo"});
  for (const zubo_p2p_sdp_t* d : {&caller.local, &caller.remote, &callee.local, &callee.remote}) {
    EXPECT_STREQ(d->application.negotiated.name, "AES/KCP");
    EXPECT_EQ(d->application.negotiated.pt, 6001);
    EXPECT_EQ(d->application.negotiated.value, 3);
  }
}

TEST(SdpBuild, AnswerToChromiumFixtureRefusesTheDataSection) {
  Session s;
  sdp_test::fill_webrtc(&s, false, kFingerprint, "ufrB", "pwdB-0123456789abcdefghij");
  const std::string answer = sdp_test::answer(&s, sdp_test::fixture("chromium_audio_video_data.sdp"));
  ASSERT_FALSE(answer.empty());
  // The bundle keeps mids 0 and 1, and the data section is answered with port 0 and no attributes
  // beyond c= and its mid.
  EXPECT_NE(answer.find("a=group:BUNDLE 0 1\r\n"), std::string::npos);
  EXPECT_NE(answer.find("m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\n"),
            std::string::npos)
      << answer;
  // The answer picks the fixture's first H264 type, 102, and its RTX, 103.
  EXPECT_NE(answer.find("m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\n"), std::string::npos) << "first H264 and its RTX";
  EXPECT_EQ(s.local.video.rtx_pt, 103);
}

// An offer with only VP8 and its RTX leaves video unnegotiated. The video section is refused with
// port 0, keeps its payload list and is dropped from the bundle.
TEST(SdpBuild, UnnegotiatedVideoIsRefused) {
  Session s;
  sdp_test::fill_webrtc(&s, false, kFingerprint, "ufrB", "pwdB-0123456789abcdefghij");
  const std::string offer = kHead +
                            "a=group:BUNDLE 0 1\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\na=rtpmap:0 PCMU/8000\r\n"
                            "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:1\r\na=rtpmap:96 VP8/90000\r\n"
                            "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n";
  const std::string answer = sdp_test::answer(&s, offer);
  EXPECT_STREQ(s.local.video.negotiated.name, "") << "rtx alone never negotiates video";
  EXPECT_NE(answer.find("a=group:BUNDLE 0\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("m=video 0 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"), std::string::npos);
  EXPECT_EQ(sdp_test::count_prefix(answer, "m=audio 9 "), 1);
}

TEST(SdpBuild, BundleOfFourMidsOnlyWhileItFits) {
  struct Row {
    int mid_len;
    bool fits;
  };
  // Four mids of n characters need 4 * (n + 1) characters of the 63.
  const Row rows[] = {{1, true}, {14, true}, {15, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mid_len);
    zubo_p2p_sdp_t d{};
    zubo_p2p_sdp_init(&d, "s", "c", kFingerprint.c_str(), "u", "p", 0);
    zubo_p2p_sdp_add_application(&d, "AES/KCP", 6001, 1);
    for (char c : {'a', 'b', 'c', 'd'}) zubo_p2p_sdp_add_media(&d, std::string(r.mid_len, c).c_str(), "zubo");
    char buf[4096];
    // The build returns -1 when the bundle line cannot hold the mids: 4 * (14 + 1) = 60 fits,
    // while 4 * 16 = 64 does not.
    const int n = zubo_p2p_sdp_build(&d, "offer", buf, sizeof buf);
    if (r.fits) {
      ASSERT_GT(n, 0);
      EXPECT_EQ(sdp_test::count_prefix(std::string(buf, n), "m=application 9 zubo 6001"), 4);
    } else {
      EXPECT_EQ(n, -1);
    }
    zubo_p2p_sdp_free(&d);
  }
}

TEST(SdpBuild, EveryShortBufferFails) {
  Session s;
  sdp_test::fill_webrtc(&s, true, kFingerprint, "ufrA", "pwdA-0123456789abcdefghij");
  std::vector<char> big(8192);
  const int full = zubo_p2p_sdp_build(&s.local, "offer", big.data(), static_cast<int>(big.size()));
  ASSERT_GT(full, 0);
  // The build writes a terminating NUL and returns the length without it.
  EXPECT_EQ(static_cast<size_t>(full), std::strlen(big.data()));
  // Every size up to and including full fails, because the text and its NUL need full + 1 bytes.
  for (int size = 0; size <= full; ++size) {
    std::vector<char> buf(static_cast<size_t>(size));  // exact size: ASan catches any write past it
    EXPECT_EQ(zubo_p2p_sdp_build(&s.local, "offer", buf.data(), size), -1) << size;
  }
  std::vector<char> exact(static_cast<size_t>(full) + 1);
  EXPECT_EQ(zubo_p2p_sdp_build(&s.local, "offer", exact.data(), full + 1), full);
}

TEST(SdpRecord, AddersAndFree) {
  zubo_p2p_sdp_t d{};
  // free on a zeroed descriptor that was never initialised is a no-op.
  zubo_p2p_sdp_free(&d);  // uninitialised: nothing to do
  // A ufrag without a password stores neither of them.
  zubo_p2p_sdp_init(&d, "s", "c", "fp", "u", nullptr, 1);
  EXPECT_STREQ(d.ice_ufrag, "") << "credentials only as a pair";
  // Each track id is generated with 31 characters, and audio and video get different ones.
  EXPECT_EQ(std::strlen(d.audio.track_id), 31u);
  EXPECT_EQ(std::strlen(d.video.track_id), 31u);
  EXPECT_STRNE(d.audio.track_id, d.video.track_id);
  EXPECT_EQ(d.audio.direction, ZUBO_P2P_SDP_DIR_SENDRECV);
  EXPECT_EQ(d.video.direction, ZUBO_P2P_SDP_DIR_SENDONLY);
  EXPECT_EQ(d.video.rtx_mode, 1);
  EXPECT_EQ(d.video.rtx_pt, -1);
  // opus is refused. With a null name the built-in PCMU row is copied whole, so the given SSRC 99
  // is not used.
  EXPECT_EQ(zubo_p2p_sdp_add_audio_codec(&d, "opus", 111, 1, 48000, 2), -1);
  EXPECT_EQ(zubo_p2p_sdp_add_audio_codec(&d, nullptr, 0, 99, 1, 1), 0);
  EXPECT_STREQ(d.audio.codecs->name, "PCMU");
  EXPECT_EQ(d.audio.codecs->ssrc, 0u) << "without a name the built-in row is copied whole";
  // Adding the same candidate twice leaves one entry.
  EXPECT_EQ(zubo_p2p_sdp_add_candidate(&d, "a=candidate:x"), 0);
  EXPECT_EQ(zubo_p2p_sdp_add_candidate(&d, "a=candidate:x"), 0);
  EXPECT_EQ(d.candidates->next, nullptr);
  // Duplicate mids are both kept, and set_media_type changes the type of every section with that
  // mid.
  zubo_p2p_sdp_add_media(&d, "m1", "");
  zubo_p2p_sdp_add_media(&d, "m1", "");
  zubo_p2p_sdp_set_media_type(&d, "m1", "video");
  EXPECT_EQ(sdp_test::media_of(d), (std::vector<std::string>{"m1:video", "m1:video"}));
  // A 300-character fingerprint is cut to 255.
  zubo_p2p_sdp_set_fingerprint(&d, std::string(300, 'x').c_str());
  EXPECT_EQ(std::strlen(d.fingerprint), 255u);
  zubo_p2p_sdp_free(&d);
  // free clears both lists, so a second free finds nothing to release.
  EXPECT_EQ(d.media, nullptr);
  EXPECT_EQ(d.candidates, nullptr);
}

}  // namespace
