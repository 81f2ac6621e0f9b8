#pragma once
// Session descriptions of P2P sessions: the record, the SDP builder for offers and
// answers, the line parser and the negotiation of a local against a remote description.
#include <cstdint>

struct zubo_p2p_sdp_candidate_t {
  zubo_p2p_sdp_candidate_t* next;
  char line[256];
  uint32_t time_ms;
};

// One media section, in order of appearance. type: "audio", "video", "zubo" or empty
// (a section this library does not speak). The m-line's media word, protocol and
// format list are kept from a parsed description so an answer can reject the section.
struct zubo_p2p_sdp_media_t {
  zubo_p2p_sdp_media_t* next;
  char type[8];
  char mid[65];
  char media[16];
  char proto[32];
  char formats[128];
};

struct zubo_p2p_sdp_audio_codec_t {
  zubo_p2p_sdp_audio_codec_t* next;
  char name[32];
  int pt;
  uint32_t ssrc;
  int clock;
  int channels;
};

struct zubo_p2p_sdp_video_codec_t {
  zubo_p2p_sdp_video_codec_t* next;
  char name[32];
  int pt;
  int apt;  // associated payload type of an "rtx" entry, -1 otherwise
  uint32_t ssrc;
  int clock;
  char profile_level_id[65];
};

struct zubo_p2p_sdp_application_t {
  zubo_p2p_sdp_application_t* next;
  char name[32];
  int pt;
  int value;  // channel count in an offer, 3 after negotiation
};

enum {
  ZUBO_P2P_SDP_DIR_NONE = 0,
  ZUBO_P2P_SDP_DIR_SENDONLY = 1,
  ZUBO_P2P_SDP_DIR_RECVONLY = 2,
  ZUBO_P2P_SDP_DIR_SENDRECV = 3,
};

enum { ZUBO_P2P_SDP_SETUP_ACTPASS = 0, ZUBO_P2P_SDP_SETUP_ACTIVE = 1, ZUBO_P2P_SDP_SETUP_PASSIVE = 2 };

struct zubo_p2p_sdp_t {
  int initialised;
  char stream_id[65];
  char cname[65];
  char aes_key[48];
  char fingerprint[256];
  char ice_ufrag[128];
  char ice_pwd[128];
  zubo_p2p_sdp_candidate_t* candidates;
  zubo_p2p_sdp_media_t* media;
  int setup;

  struct {
    char track_id[65];
    int rtx_mode;
    int direction;
    zubo_p2p_sdp_audio_codec_t* codecs;
    zubo_p2p_sdp_audio_codec_t negotiated;
    int rtx_pt;
    uint32_t rtx_ssrc;
  } audio;

  struct {
    char track_id[65];
    int rtx_mode;  // 1 offered, 2 in use
    int direction;
    zubo_p2p_sdp_video_codec_t* codecs;
    zubo_p2p_sdp_video_codec_t negotiated;
    int rtx_pt;
    uint32_t rtx_ssrc;
    int rtx_clock;
  } video;

  struct {
    zubo_p2p_sdp_application_t* list;
    zubo_p2p_sdp_application_t negotiated;
  } application;
};

// The one built-in audio codec: PCMU 0/8000/1.
extern const zubo_p2p_sdp_audio_codec_t default_audio_rtpmaps;

int zubo_p2p_sdp_init(zubo_p2p_sdp_t* sdp, const char* stream_id, const char* cname, const char* fingerprint,
                      const char* ufrag, const char* pwd, int setup);
void zubo_p2p_sdp_free(zubo_p2p_sdp_t* sdp);

int zubo_p2p_sdp_set_aes_key(zubo_p2p_sdp_t* sdp, const uint8_t* key, int count);
int zubo_p2p_sdp_get_aes_key(const zubo_p2p_sdp_t* sdp, uint8_t* key, int count);
int zubo_p2p_sdp_set_fingerprint(zubo_p2p_sdp_t* sdp, const char* text);

int zubo_p2p_sdp_add_media(zubo_p2p_sdp_t* sdp, const char* mid, const char* type);
int zubo_p2p_sdp_set_media_type(zubo_p2p_sdp_t* sdp, const char* mid, const char* type);
int zubo_p2p_sdp_add_audio_codec(zubo_p2p_sdp_t* sdp, const char* name, int pt, uint32_t ssrc, int clock, int channels);
int zubo_p2p_sdp_add_video_codec(zubo_p2p_sdp_t* sdp, const char* name, int pt, uint32_t ssrc, int clock,
                                 const char* profile_level_id);
int zubo_p2p_sdp_add_rtx(zubo_p2p_sdp_t* sdp, int apt, int pt, uint32_t ssrc, int clock);
int zubo_p2p_sdp_add_application(zubo_p2p_sdp_t* sdp, const char* name, int pt, int value);
int zubo_p2p_sdp_add_candidate(zubo_p2p_sdp_t* sdp, const char* line);
int zubo_p2p_sdp_update_audio_codec(zubo_p2p_sdp_t* sdp, int pt, const char* name, const char* clock,
                                    const char* channels);
int zubo_p2p_sdp_update_video_codec(zubo_p2p_sdp_t* sdp, int pt, const char* name, const char* clock);

// SDP text of an "offer" (every codec) or an answer (the negotiated ones): its length,
// or -1 when it does not fit.
int zubo_p2p_sdp_build(const zubo_p2p_sdp_t* sdp, const char* type, char* buf, int size);
// Fills an initialised description from SDP text; the text is cut up in place.
int zubo_p2p_sdp_parse(zubo_p2p_sdp_t* sdp, char* text);
// Fixes the negotiated entries of both; remote_type is the type of the remote's message.
int zubo_p2p_sdp_negotiate(zubo_p2p_sdp_t* local, zubo_p2p_sdp_t* remote, const char* remote_type);
