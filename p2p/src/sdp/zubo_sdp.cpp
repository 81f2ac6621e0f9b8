// Session descriptions: record, builder, line parser and negotiation.
#include "p2p/src/sdp/zubo_sdp.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "p2p/src/zubo_log.h"

#define ZUBO_P2P_LOG_SOURCE "src/zubo_sdp"
#include "p2p/src/zubo_misc.h"

// Template that add_audio_codec copies whole when it is called with a null name, as the m-line
// parser does for each audio payload type.
const zubo_p2p_sdp_audio_codec_t default_audio_rtpmaps = {nullptr, "PCMU", 0, 0, 8000, 1};

namespace {

using sv = std::string_view;

// Copies text into a fixed field; false (field untouched) when it does not fit.
template <size_t N>
bool put(char (&field)[N], sv text) {
  // The field needs room for the terminator, so a 16-byte field takes at most 15 characters.
  if (text.size() >= N) return false;
  if (!text.empty()) std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return true;
}

// Copies at most N - 1 characters (the setters' form).
template <size_t N>
void put_cut(char (&field)[N], const char* text) {
  // snprintf cuts to N - 1 characters and always terminates; a null text becomes empty.
  std::snprintf(field, N, "%s", text != nullptr ? text : "");
}

template <typename T>
T* append(T** head) {
  // calloc zeroes the entry, so its next link and text fields start empty. Entries are linked at
  // the tail, so list order is the order of addition.
  auto* entry = static_cast<T*>(calloc(1, sizeof(T)));
  if (entry == nullptr) return nullptr;
  T** tail = head;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = entry;
  return entry;
}

template <typename T>
void free_list(T** head) {
  for (T* e = *head; e != nullptr;) {
    T* next = e->next;
    free(e);
    e = next;
  }
  *head = nullptr;
}

// A decimal number of at most digits characters that fits in max; false otherwise.
bool read_num(sv text, uint64_t max, uint64_t* out, size_t digits = 10) {
  // The ten-digit limit keeps the value within uint64_t before the max check: 9999999999 is read
  // and then refused against 0x7FFFFFFF. Signs, blanks and empty text are refused.
  if (text.empty() || text.size() > digits) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

bool read_int(sv text, int* out) {
  uint64_t v = 0;
  if (!read_num(text, 0x7FFFFFFF, &v)) return false;
  *out = static_cast<int>(v);
  return true;
}

bool read_u32(sv text, uint32_t* out) {
  uint64_t v = 0;
  if (!read_num(text, 0xFFFFFFFFu, &v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Splits off the next blank-separated word; empty at the end.
sv next_word(sv* rest) {
  // Only spaces separate words; a tab stays inside a word.
  size_t b = rest->find_first_not_of(' ');
  if (b == sv::npos) {
    *rest = {};
    return {};
  }
  rest->remove_prefix(b);
  size_t e = rest->find(' ');
  sv word = rest->substr(0, e);
  // rest keeps the space after the word, which the next call skips.
  rest->remove_prefix(e == sv::npos ? rest->size() : e);
  return word;
}

bool starts(sv line, sv prefix) { return line.substr(0, prefix.size()) == prefix; }

// Any value other than active or passive is written as actpass.
const char* setup_word(int setup) {
  switch (setup) {
    case ZUBO_P2P_SDP_SETUP_ACTIVE:
      return "active";
    case ZUBO_P2P_SDP_SETUP_PASSIVE:
      return "passive";
    default:
      return "actpass";
  }
}

// An unknown direction gives an empty word, so the attribute line reads "a=".
const char* direction_word(int direction) {
  switch (direction) {
    case ZUBO_P2P_SDP_DIR_NONE:
      return "none";
    case ZUBO_P2P_SDP_DIR_SENDONLY:
      return "sendonly";
    case ZUBO_P2P_SDP_DIR_RECVONLY:
      return "recvonly";
    case ZUBO_P2P_SDP_DIR_SENDRECV:
      return "sendrecv";
    default:
      return "";
  }
}

// ---------------------------------------------------------------- builder

class Writer {
 public:
  Writer(char* buf, int size) : buf_(buf), size_(size) {}
  // Once any add fails, later adds do nothing and result reports -1, so a cut-off description is
  // never returned as complete.
  __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
    if (!ok_) return;
    va_list ap;
    va_start(ap, fmt);
    const int room = size_ - len_;
    // vsnprintf returns the length it needed, so n >= room means the text was cut.
    const int n = room > 0 ? std::vsnprintf(buf_ + len_, static_cast<size_t>(room), fmt, ap) : -1;
    va_end(ap);
    if (n < 0 || n >= room) {
      ok_ = false;
      return;
    }
    len_ += n;
  }
  void fail() { ok_ = false; }
  int result() const { return ok_ ? len_ : -1; }

 private:
  char* buf_;
  int size_;
  int len_ = 0;
  bool ok_ = true;
};

// Fixed-size list text (" %d" per payload type, " %s" per mid).
template <size_t N>
struct ListText {
  char text[N] = {};
  int len = 0;
  bool ok = true;
  __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Same cut rule as Writer, but ok stays for the caller to check after the loop. A failed add
    // leaves text as it was before that add.
    const int room = static_cast<int>(N) - len;
    const int n = ok ? std::vsnprintf(text + len, static_cast<size_t>(room), fmt, ap) : -1;
    va_end(ap);
    if (n < 0 || n >= room) {
      ok = false;
      return;
    }
    len += n;
  }
};

// A negotiated codec is recognised by its non-empty name, which negotiate fills only on a match.
bool audio_negotiated(const zubo_p2p_sdp_t* d) { return d->audio.negotiated.name[0] != '\0'; }
bool video_negotiated(const zubo_p2p_sdp_t* d) { return d->video.negotiated.name[0] != '\0'; }

// A section written with its port: a known type that, in an answer, negotiated.
bool section_live(const zubo_p2p_sdp_t* d, const zubo_p2p_sdp_media_t* m, bool offer) {
  const sv type = m->type;
  // A zubo section is always live. Any type other than the three, including the empty type of a
  // mid known only from BUNDLE, is never live.
  if (type == "zubo") return true;
  if (type == "audio") return offer || audio_negotiated(d);
  if (type == "video") return offer || video_negotiated(d);
  return false;
}

void write_transport(Writer& w, const zubo_p2p_sdp_t* d) {
  // Fixed placeholder addresses with port 9; the ICE credentials come from the record.
  w.add("c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:%s\r\na=ice-pwd:%s\r\na=ice-options:trickle\r\n",
        d->ice_ufrag, d->ice_pwd);
}

void write_dtls_mid(Writer& w, const zubo_p2p_sdp_t* d, const zubo_p2p_sdp_media_t* m) {
  w.add("a=fingerprint:%s\r\na=setup:%s\r\n", d->fingerprint, setup_word(d->setup));
  w.add("a=mid:%s\r\n", m->mid);
}

void write_audio(Writer& w, const zubo_p2p_sdp_t* d, const zubo_p2p_sdp_media_t* m, bool offer) {
  ListText<128> pts;
  if (offer) {
    for (auto* c = d->audio.codecs; c != nullptr; c = c->next) pts.add(" %d", c->pt);
  } else {
    // An answer lists only the negotiated payload type.
    pts.add(" %d", d->audio.negotiated.pt);
  }
  // A payload list too long for 128 characters fails the whole build rather than dropping formats.
  if (!pts.ok) return w.fail();
  w.add("m=%s 9 %s%s\r\n", "audio", "UDP/TLS/RTP/SAVPF", pts.text);
  write_transport(w, d);
  write_dtls_mid(w, d, m);
  w.add("a=%s\r\n", direction_word(d->audio.direction));
  w.add("a=msid:%s %s\r\n", d->stream_id, d->audio.track_id);
  w.add("a=rtcp-mux\r\n");
  if (offer) {
    for (auto* c = d->audio.codecs; c != nullptr; c = c->next) w.add("a=rtpmap:%d %s/%d\r\n", c->pt, c->name, c->clock);
  } else {
    const auto& n = d->audio.negotiated;
    w.add("a=rtpmap:%d %s/%d\r\n", n.pt, n.name, n.clock);
  }
  // The SSRC comes from the negotiated entry, which negotiate copies from the matching local
  // codec.
  w.add("a=ssrc:%u cname:%s\r\n", d->audio.negotiated.ssrc, d->cname);
}

void write_h264_lines(Writer& w, int pt, const char* name, int clock, const char* profile) {
  w.add("a=rtpmap:%d %s/%d\r\n", pt, name, clock);
  w.add("a=rtcp-fb:%d ccm fir\r\na=rtcp-fb:%d nack\r\na=rtcp-fb:%d nack pli\r\n", pt, pt, pt);
  w.add("a=fmtp:%d level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=%s\r\n", pt, profile);
}

void write_video(Writer& w, const zubo_p2p_sdp_t* d, const zubo_p2p_sdp_media_t* m, bool offer) {
  const auto& v = d->video;
  ListText<128> pts;
  if (offer) {
    for (auto* c = v.codecs; c != nullptr; c = c->next) pts.add(" %d", c->pt);
  } else {
    pts.add(" %d", v.negotiated.pt);
    // An rtx_pt of -1 means negotiate found no remote rtx pointing at the agreed codec.
    if (v.rtx_pt != -1) pts.add(" %d", v.rtx_pt);
  }
  if (!pts.ok) return w.fail();
  w.add("m=%s 9 %s%s\r\n", "video", "UDP/TLS/RTP/SAVPF", pts.text);
  write_transport(w, d);
  write_dtls_mid(w, d, m);
  w.add("a=%s\r\n", direction_word(v.direction));
  w.add("a=msid:%s %s\r\n", d->stream_id, v.track_id);
  w.add("a=rtcp-mux\r\n");
  if (offer) {
    for (auto* c = v.codecs; c != nullptr; c = c->next) {
      // An rtx entry gets an apt fmtp naming the payload type it retransmits, instead of the H.264
      // lines.
      if (std::strcmp(c->name, "rtx") == 0) {
        w.add("a=rtpmap:%d rtx/%d\r\na=fmtp:%d apt=%d\r\n", c->pt, c->clock, c->pt, c->apt);
      } else {
        write_h264_lines(w, c->pt, c->name, c->clock, c->profile_level_id);
      }
    }
  } else {
    write_h264_lines(w, v.negotiated.pt, v.negotiated.name, v.negotiated.clock, v.negotiated.profile_level_id);
    // rtx_mode 2 is set by negotiate only when the remote names an rtx for the agreed type. Init
    // sets video to 1, and mode 1 writes no rtx lines.
    if (v.rtx_mode == 2) {
      w.add("a=rtpmap:%d rtx/%d\r\na=fmtp:%d apt=%d\r\n", v.rtx_pt, v.rtx_clock, v.rtx_pt, v.negotiated.pt);
    }
  }
  if (v.rtx_mode == 2) {
    // The FID group pairs the media SSRC with the retransmission SSRC, and each gets its own cname
    // line.
    w.add("a=ssrc-group:FID %u %u\r\na=ssrc:%u cname:%s\r\na=ssrc:%u cname:%s\r\n", v.negotiated.ssrc, v.rtx_ssrc,
          v.negotiated.ssrc, d->cname, v.rtx_ssrc, d->cname);
  } else {
    w.add("a=ssrc:%u cname:%s\r\n", v.negotiated.ssrc, d->cname);
  }
}

void write_zubo(Writer& w, const zubo_p2p_sdp_t* d, const zubo_p2p_sdp_media_t* m, bool offer) {
  ListText<128> pts;
  if (offer) {
    for (auto* a = d->application.list; a != nullptr; a = a->next) pts.add(" %d", a->pt);
  } else {
    pts.add(" %d", d->application.negotiated.pt);
  }
  if (!pts.ok) return w.fail();
  // The protocol word zubo is what parse_m_line matches to recognise this section on the other
  // side.
  w.add("m=%s 9 %s%s\r\n", "application", "zubo", pts.text);
  write_transport(w, d);
  w.add("a=aes-key:%s\r\n", d->aes_key);
  w.add("a=mid:%s\r\n", m->mid);
  if (offer) {
    for (auto* a = d->application.list; a != nullptr; a = a->next)
      w.add("a=rtpmap:%d %s %d\r\n", a->pt, a->name, a->value);
  } else {
    const auto& n = d->application.negotiated;
    w.add("a=rtpmap:%d %s %d\r\n", n.pt, n.name, n.value);
  }
  // This section reuses the video stream's negotiated SSRC.
  w.add("a=ssrc:%u cname:%s\r\n", d->video.negotiated.ssrc, d->cname);
}

// An answer's refusal of a section: port 0 with the offer's protocol and formats.
void write_rejected(Writer& w, const zubo_p2p_sdp_media_t* m) {
  // A mid known only from the BUNDLE line has no m-line text, so its type word is written instead.
  const char* media = m->media[0] != '\0' ? m->media : m->type;
  w.add("m=%s 0 %s %s\r\nc=IN IP4 0.0.0.0\r\na=mid:%s\r\n", media, m->proto, m->formats, m->mid);
}

// ---------------------------------------------------------------- parser

struct ParseState {
  char media = '0';  // '0' before any m-line, 'a', 'v', 't' (zubo), 'u' (not ours)
  char m_media[16] = {};
  char m_proto[32] = {};
  char m_formats[128] = {};
  int sections = 0;  // m-lines seen
};

// The payload types of an m-line's format list, each passed to add.
template <typename F>
void for_each_pt(sv formats, F add) {
  // Words that are not plain non-negative numbers are skipped.
  for (sv word = next_word(&formats); !word.empty(); word = next_word(&formats)) {
    int pt = 0;
    if (read_int(word, &pt)) add(pt);
  }
}

void parse_m_line(zubo_p2p_sdp_t* d, ParseState* st, sv line) {
  // Every m-line counts, recognised or not; parse_line uses the count to keep only the first
  // section's ICE lines.
  ++st->sections;
  sv rest = line.substr(2);
  const sv media = next_word(&rest);
  next_word(&rest);  // port
  const sv proto = next_word(&rest);
  const size_t b = rest.find_first_not_of(' ');
  const sv formats = b == sv::npos ? sv{} : rest.substr(b);
  // Cleared first so that a value that does not fit leaves the field empty rather than holding the
  // previous section's text.
  st->m_media[0] = st->m_proto[0] = '\0';
  // Kept for a refusal, which needs only some of the formats: whole words that fit.
  sv kept = formats.substr(0, sizeof(st->m_formats) - 1);
  // If the cut falls inside a number, back up to the last space so only whole numbers are kept.
  // With no space in the first 127 characters, rfind gives npos and npos + 1 wraps to 0, so
  // nothing is kept.
  if (kept.size() < formats.size() && formats[kept.size()] != ' ') kept = kept.substr(0, kept.rfind(' ') + 1);
  while (!kept.empty() && kept.back() == ' ') kept.remove_suffix(1);
  put(st->m_formats, kept);
  if (!put(st->m_media, media) || !put(st->m_proto, proto)) {
    st->media = 'u';
    return;
  }
  // Any protocol ending in SAVPF counts, for example UDP/TLS/RTP/SAVPF.
  const bool savpf = proto.size() >= 5 && proto.substr(proto.size() - 5) == "SAVPF";
  if (media == "audio" && savpf) {
    st->media = 'a';
    // The null name makes add_audio_codec copy the default entry; it accepts only payload type 0,
    // so other audio types add nothing.
    for_each_pt(formats, [d](int pt) { zubo_p2p_sdp_add_audio_codec(d, nullptr, pt, 0, 0, 0); });
  } else if (media == "video" && savpf) {
    st->media = 'v';
    // Video entries start nameless with clock 0; later rtpmap lines fill them in by payload type.
    for_each_pt(formats, [d](int pt) { zubo_p2p_sdp_add_video_codec(d, "", pt, 0, 0, ""); });
  } else if (media == "application" && proto == "zubo") {
    st->media = 't';
    for_each_pt(formats, [d](int pt) { zubo_p2p_sdp_add_application(d, "", pt, 0); });
  } else {
    st->media = 'u';
  }
}

void parse_rtpmap(zubo_p2p_sdp_t* d, const ParseState* st, sv rest) {
  const sv pt_text = next_word(&rest);
  const sv enc = next_word(&rest);
  int pt = 0;
  if (!read_int(pt_text, &pt)) return;
  // name/clock[/channels]
  const size_t s1 = enc.find('/');
  if (s1 == sv::npos) return;
  const sv name = enc.substr(0, s1);
  sv tail = enc.substr(s1 + 1);
  const size_t s2 = tail.find('/');
  const sv clock = tail.substr(0, s2);
  const sv channels = s2 == sv::npos ? sv{} : tail.substr(s2 + 1);
  char name_z[32], clock_z[12], channels_z[12];
  int unused = 0;
  // Clock and channels must be plain numbers that fit the small buffers; otherwise the line is
  // dropped before any entry changes.
  if (!put(name_z, name) || !read_int(clock, &unused) || !put(clock_z, clock)) return;
  if (!channels.empty() && (!read_int(channels, &unused) || !put(channels_z, channels))) return;
  // A payload type not declared on the current m-line finds no entry, so the update changes
  // nothing.
  switch (st->media) {
    case 'a':
      zubo_p2p_sdp_update_audio_codec(d, pt, name_z, clock_z, channels.empty() ? nullptr : channels_z);
      break;
    case 'v':
      zubo_p2p_sdp_update_video_codec(d, pt, name_z, clock_z);
      break;
    // Application rtpmaps are not stored; negotiate writes the application entries itself.
    case 't':
      break;
    default:
      P2P_LOG_WARN("got invalid rtpmap, m = %c\n", st->media);
  }
}

// Only the apt= parameter is read, and only video entries with that payload type take it. Other
// fmtp lines, such as H.264 parameters, are ignored.
void parse_fmtp(zubo_p2p_sdp_t* d, sv rest) {
  int pt = 0, apt = 0;
  if (!read_int(next_word(&rest), &pt)) return;
  const sv params = next_word(&rest);
  if (!starts(params, "apt=") || !read_int(params.substr(4), &apt)) return;
  for (auto* c = d->video.codecs; c != nullptr; c = c->next) {
    if (c->pt == pt) c->apt = apt;
  }
}

void parse_ssrc_group(zubo_p2p_sdp_t* d, const ParseState* st, sv rest) {
  uint32_t a = 0, b = 0;
  if (!read_u32(next_word(&rest), &a) || !read_u32(next_word(&rest), &b)) return;
  // The group's first SSRC is the media stream and the second its retransmission; outside audio or
  // video sections the line is ignored.
  if (st->media == 'a') {
    d->audio.negotiated.ssrc = a;
    d->audio.rtx_ssrc = b;
  } else if (st->media == 'v') {
    d->video.negotiated.ssrc = a;
    d->video.rtx_ssrc = b;
  }
}

void take_ssrc(uint32_t ssrc, uint32_t* main, uint32_t* rtx) {
  // Further attribute lines of the same source (msid, label ...) name no new SSRC.
  if (ssrc == *main || ssrc == *rtx) return;
  // The first new SSRC becomes the media SSRC and the second the retransmission SSRC; any further
  // one is ignored.
  if (*main == 0) {
    *main = ssrc;
  } else if (*rtx == 0) {
    *rtx = ssrc;
  }
}

void parse_ssrc(zubo_p2p_sdp_t* d, const ParseState* st, sv rest) {
  uint32_t ssrc = 0;
  if (!read_u32(next_word(&rest), &ssrc)) return;
  const sv attr = next_word(&rest);
  char cname[sizeof(d->cname)];
  const bool has_cname = starts(attr, "cname:");
  // A cname that is too long refuses the whole line, SSRC included.
  if (has_cname && !put(cname, attr.substr(6))) return;
  if (st->media == 'a') take_ssrc(ssrc, &d->audio.negotiated.ssrc, &d->audio.rtx_ssrc);
  if (st->media == 'v') take_ssrc(ssrc, &d->video.negotiated.ssrc, &d->video.rtx_ssrc);
  // The last cname read wins, whichever section it came from.
  if (has_cname) std::memcpy(d->cname, cname, sizeof(cname));
}

void parse_mid(zubo_p2p_sdp_t* d, const ParseState* st, sv value) {
  char mid[sizeof(zubo_p2p_sdp_media_t::mid)];
  if (!put(mid, value)) return;
  const char* type = "";
  switch (st->media) {
    case 'a':
      type = "audio";
      break;
    case 'v':
      type = "video";
      break;
    case 'u':
      type = "";
      break;
    default:
      type = "zubo";
  }
  // Every entry with this mid takes the current m-line's type and its kept text for a possible
  // refusal. A mid absent from the BUNDLE list creates no entry. Before any m-line, state '0' also
  // maps to zubo.
  for (auto* m = d->media; m != nullptr; m = m->next) {
    if (std::strcmp(m->mid, mid) != 0) continue;
    put_cut(m->type, type);
    std::memcpy(m->media, st->m_media, sizeof(m->media));
    std::memcpy(m->proto, st->m_proto, sizeof(m->proto));
    std::memcpy(m->formats, st->m_formats, sizeof(m->formats));
  }
}

void parse_line(zubo_p2p_sdp_t* d, ParseState* st, sv line, bool* had_candidate) {
  if (starts(line, "a=msid-semantic:")) {
    sv rest = line.substr(16);
    const sv kind = next_word(&rest);
    const sv id = next_word(&rest);
    if (kind == "WMS" && !id.empty()) put(d->stream_id, id);
  } else if (starts(line, "a=msid:")) {
    sv rest = line.substr(7);
    const sv stream = next_word(&rest);
    const sv track = next_word(&rest);
    // A track is taken only from an msid naming the stream already read from msid-semantic.
    if (track.empty() || stream != d->stream_id) return;
    if (st->media == 'a') put(d->audio.track_id, track);
    if (st->media == 'v') put(d->video.track_id, track);
  } else if (starts(line, "a=group:BUNDLE")) {
    sv rest = line.substr(14);
    for (sv mid = next_word(&rest); !mid.empty(); mid = next_word(&rest)) {
      char z[sizeof(zubo_p2p_sdp_media_t::mid)];
      // The BUNDLE line creates the media entries with an empty type; their a=mid lines fill the
      // type in later.
      if (put(z, mid)) zubo_p2p_sdp_add_media(d, z, "");
    }
  } else if (starts(line, "m=")) {
    parse_m_line(d, st, line);
  } else if (starts(line, "a=rtpmap:")) {
    parse_rtpmap(d, st, line.substr(9));
  } else if (starts(line, "a=fmtp:")) {
    parse_fmtp(d, line.substr(7));
  } else if (starts(line, "a=ssrc-group:FID")) {
    parse_ssrc_group(d, st, line.substr(16));
  } else if (starts(line, "a=ssrc:")) {
    parse_ssrc(d, st, line.substr(7));
  } else if (starts(line, "a=mid:")) {
    parse_mid(d, st, line.substr(6));
  } else if (st->sections > 1 && (starts(line, "a=ice-ufrag:") || starts(line, "a=ice-pwd:") ||
                                     starts(line, "a=candidate:"))) {
    // One transport: the first section's. Peers that gather per section give
    // later sections credentials and candidates of their own, unused once bundled.
  } else if (starts(line, "a=ice-ufrag:")) {
    put(d->ice_ufrag, line.substr(12));
  } else if (starts(line, "a=ice-pwd:")) {
    put(d->ice_pwd, line.substr(10));
  } else if (starts(line, "a=fingerprint:")) {
    put(d->fingerprint, line.substr(14));
  } else if (starts(line, "a=aes-key:")) {
    put(d->aes_key, line.substr(10));
  } else if (starts(line, "a=candidate:")) {
    char z[sizeof(zubo_p2p_sdp_candidate_t::line)];
    // The whole line, a= prefix included, is stored; add_candidate drops an exact repeat.
    if (put(z, line)) {
      zubo_p2p_sdp_add_candidate(d, z);
      *had_candidate = true;
    }
  }
}

bool names_equal(const char* a, const char* b) {
  // An empty name never matches. Video names are also compared only up to the audio name size.
  return a[0] != '\0' && std::strncmp(a, b, sizeof(zubo_p2p_sdp_audio_codec_t::name)) == 0;
}

}  // namespace

// ---------------------------------------------------------------- record

int zubo_p2p_sdp_init(zubo_p2p_sdp_t* d, const char* stream_id, const char* cname, const char* fingerprint,
                      const char* ufrag, const char* pwd, int setup) {
  // The memset comes first, so every list head is null and every negotiated name is empty before
  // any field is set.
  std::memset(d, 0, sizeof(*d));
  put_cut(d->stream_id, stream_id);
  put_cut(d->cname, cname);
  put_cut(d->fingerprint, fingerprint);
  // The credentials are set only as a pair; otherwise both stay empty.
  if (ufrag != nullptr && pwd != nullptr) {
    put_cut(d->ice_ufrag, ufrag);
    put_cut(d->ice_pwd, pwd);
  }
  d->setup = setup;
  zubo_p2p_misc_random_string(d->audio.track_id, 32);
  zubo_p2p_misc_random_string(d->video.track_id, 32);
  d->audio.direction = ZUBO_P2P_SDP_DIR_SENDRECV;
  // Audio starts with no retransmission and video with mode 1; a payload type of -1 means none is
  // chosen yet.
  d->audio.rtx_mode = 0;
  d->audio.rtx_pt = -1;
  d->video.direction = ZUBO_P2P_SDP_DIR_SENDONLY;
  d->video.rtx_mode = 1;
  d->video.rtx_pt = -1;
  // free checks this flag, so a record that was never initialised is not walked.
  d->initialised = 1;
  return 0;
}

void zubo_p2p_sdp_free(zubo_p2p_sdp_t* d) {
  // Only the lists are released. free_list nulls each head, so a second call does nothing; the
  // record itself stays the caller's.
  if (d == nullptr || !d->initialised) return;
  free_list(&d->candidates);
  free_list(&d->media);
  free_list(&d->audio.codecs);
  free_list(&d->video.codecs);
  free_list(&d->application.list);
}

int zubo_p2p_sdp_set_aes_key(zubo_p2p_sdp_t* d, const uint8_t* key, int count) {
  // Two hex digits per byte, plus the terminator, must fit in the field: for a 33-byte field,
  // count may be at most 16.
  if (count < 0 || 2 * count > static_cast<int>(sizeof(d->aes_key)) - 1) return -1;
  return zubo_p2p_misc_bytes_to_hex(d->aes_key, sizeof(d->aes_key), key, count, 0);
}

int zubo_p2p_sdp_get_aes_key(const zubo_p2p_sdp_t* d, uint8_t* key, int count) {
  if (count < 0 || 2 * count > static_cast<int>(sizeof(d->aes_key)) - 1) return -1;
  // Exactly two hex digits per byte: a missing or cut key is refused, never read as zeros.
  const size_t len = strnlen(d->aes_key, sizeof(d->aes_key));
  if (len != static_cast<size_t>(2 * count)) return -1;
  for (size_t i = 0; i < len; ++i) {
    if (std::strchr("0123456789abcdefABCDEF", d->aes_key[i]) == nullptr) return -1;
  }
  for (int i = 0; i < count; ++i) {
    key[i] = static_cast<uint8_t>(zubo_p2p_misc_hex_value(d->aes_key[2 * i]) << 4 |
                                  zubo_p2p_misc_hex_value(d->aes_key[2 * i + 1]));
  }
  return 0;
}

int zubo_p2p_sdp_set_fingerprint(zubo_p2p_sdp_t* d, const char* text) {
  put_cut(d->fingerprint, text);
  return 0;
}

int zubo_p2p_sdp_add_media(zubo_p2p_sdp_t* d, const char* mid, const char* type) {
  auto* m = append(&d->media);
  if (m == nullptr) return -1;
  put_cut(m->mid, mid);
  put_cut(m->type, type);
  return 0;
}

int zubo_p2p_sdp_set_media_type(zubo_p2p_sdp_t* d, const char* mid, const char* type) {
  for (auto* m = d->media; m != nullptr; m = m->next) {
    if (std::strcmp(m->mid, mid) == 0) put_cut(m->type, type);
  }
  return 0;
}

int zubo_p2p_sdp_add_audio_codec(zubo_p2p_sdp_t* d, const char* name, int pt, uint32_t ssrc, int clock, int channels) {
  // Only payload type 0 is accepted; any other is refused with -1 before an entry is made.
  if (pt != 0) return -1;
  auto* c = append(&d->audio.codecs);
  if (c == nullptr) return -1;
  if (name != nullptr) {
    put_cut(c->name, name);
    c->pt = pt;
    c->ssrc = ssrc;
    c->clock = clock;
    c->channels = channels;
  } else {
    *c = default_audio_rtpmaps;
  }
  // The whole-struct copy replaces every field, so next is reset to keep the new entry as the
  // list's tail.
  c->next = nullptr;
  return 0;
}

int zubo_p2p_sdp_add_video_codec(zubo_p2p_sdp_t* d, const char* name, int pt, uint32_t ssrc, int clock,
                                 const char* profile_level_id) {
  auto* c = append(&d->video.codecs);
  if (c == nullptr) return -1;
  put_cut(c->name, name);
  c->pt = pt;
  // An apt of -1 marks an entry that retransmits nothing until add_rtx or an apt fmtp sets it.
  c->apt = -1;
  c->ssrc = ssrc;
  c->clock = clock;
  put_cut(c->profile_level_id, profile_level_id);
  return 0;
}

int zubo_p2p_sdp_add_rtx(zubo_p2p_sdp_t* d, int apt, int pt, uint32_t ssrc, int clock) {
  if (zubo_p2p_sdp_add_video_codec(d, "rtx", pt, ssrc, clock, "") != 0) return -1;
  // The new entry is the tail, because append always links at the end.
  auto* c = d->video.codecs;
  while (c->next != nullptr) c = c->next;
  c->apt = apt;
  return 0;
}

int zubo_p2p_sdp_add_application(zubo_p2p_sdp_t* d, const char* name, int pt, int value) {
  auto* a = append(&d->application.list);
  if (a == nullptr) return -1;
  put_cut(a->name, name);
  a->pt = pt;
  a->value = value;
  return 0;
}

int zubo_p2p_sdp_add_candidate(zubo_p2p_sdp_t* d, const char* line) {
  for (auto* c = d->candidates; c != nullptr; c = c->next) {
    // An exact repeat is added only once and still returns success.
    if (std::strncmp(c->line, line, sizeof(c->line)) == 0) return 0;
  }
  auto* c = append(&d->candidates);
  if (c == nullptr) return -1;
  put_cut(c->line, line);
  // The time of addition, truncated to 32 bits.
  c->time_ms = static_cast<uint32_t>(zubo_p2p_misc_get_time_ms());
  return 0;
}

int zubo_p2p_sdp_update_audio_codec(zubo_p2p_sdp_t* d, int pt, const char* name, const char* clock,
                                    const char* channels) {
  P2P_LOG_DEBUG("update audio codec: pt = %d, codec = %s, %s, %s\n", pt, name ? name : "", clock ? clock : "",
                channels ? channels : "");
  for (auto* c = d->audio.codecs; c != nullptr; c = c->next) {
    if (c->pt != pt) continue;
    if (name != nullptr) put_cut(c->name, name);
    // A clock that does not parse leaves the old value, while missing or unparsable channels reset
    // to 1.
    if (clock != nullptr) read_int(clock, &c->clock);
    if (channels == nullptr || !read_int(channels, &c->channels)) c->channels = 1;
    // Only the first entry with this payload type is updated.
    break;
  }
  return 0;
}

int zubo_p2p_sdp_update_video_codec(zubo_p2p_sdp_t* d, int pt, const char* name, const char* clock) {
  P2P_LOG_DEBUG("update video codec: pt = %d, codec = %s, %s\n", pt, name ? name : "", clock ? clock : "");
  for (auto* c = d->video.codecs; c != nullptr; c = c->next) {
    if (c->pt != pt) continue;
    if (name != nullptr) put_cut(c->name, name);
    if (clock != nullptr) read_int(clock, &c->clock);
    break;
  }
  return 0;
}

// ---------------------------------------------------------------- build, parse, negotiate

int zubo_p2p_sdp_build(const zubo_p2p_sdp_t* d, const char* type, char* buf, int size) {
  // Any type other than "offer", null included, builds an answer.
  const bool offer = type != nullptr && std::strcmp(type, "offer") == 0;
  ListText<64> bundle;
  for (auto* m = d->media; m != nullptr; m = m->next) {
    // BUNDLE lists only the live sections; an answer's refused sections keep their m-line but stay
    // out of the group.
    if (section_live(d, m, offer)) bundle.add(" %s", m->mid);
  }
  if (!bundle.ok) return -1;
  Writer w(buf, size);
  // The session version in the o= line is the current time in seconds.
  w.add("v=0\r\no=- %lu 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE%s\r\na=msid-semantic: WMS %s\r\n",
        static_cast<unsigned long>(time(nullptr)), bundle.text, d->stream_id);
  for (auto* m = d->media; m != nullptr; m = m->next) {
    if (!section_live(d, m, offer)) {
      // An offer writes nothing for a section it does not speak; an answer refuses it.
      if (!offer) write_rejected(w, m);
      continue;
    }
    const sv t = m->type;
    if (t == "audio") write_audio(w, d, m, offer);
    if (t == "video") write_video(w, d, m, offer);
    if (t == "zubo") write_zubo(w, d, m, offer);
  }
  // The length written, not counting the terminator, or -1 if anything did not fit in buf.
  return w.result();
}

int zubo_p2p_sdp_parse(zubo_p2p_sdp_t* d, char* text) {
  // strtok_r writes terminators into text, so the caller's buffer changes. CR and LF both split
  // lines, so empty lines disappear.
  if (text == nullptr) return 0;
  ParseState st;
  bool had_candidate = false;
  bool first = true;
  for (char *save = nullptr, *line = strtok_r(text, "\r\n", &save); line != nullptr;
       line = strtok_r(nullptr, "\r\n", &save)) {
    // The first line, normally v=0, is skipped unread.
    if (first) {
      first = false;
      continue;
    }
    parse_line(d, &st, line, &had_candidate);
  }
  // One empty candidate is appended after the real ones of a parse that saw any; add_candidate
  // drops it if one is already stored.
  if (had_candidate) zubo_p2p_sdp_add_candidate(d, "");
  return 0;
}

int zubo_p2p_sdp_negotiate(zubo_p2p_sdp_t* local, zubo_p2p_sdp_t* remote, const char* remote_type) {
  if (remote_type != nullptr && std::strcmp(remote_type, "offer") == 0) {
    // When answering an offer, the key and the section list are copied from the remote, so the
    // answer follows the offer's mids and order and can refuse sections it does not speak.
    std::memcpy(local->aes_key, remote->aes_key, sizeof(local->aes_key));
    for (auto* r = remote->media; r != nullptr; r = r->next) {
      // An allocation failure stops the copying; sections already added stay.
      if (zubo_p2p_sdp_add_media(local, r->mid, r->type) != 0) break;
      // The entry just added is the tail.
      auto* m = local->media;
      while (m->next != nullptr) m = m->next;
      std::memcpy(m->media, r->media, sizeof(m->media));
      std::memcpy(m->proto, r->proto, sizeof(m->proto));
      std::memcpy(m->formats, r->formats, sizeof(m->formats));
    }
  }

  bool found = false;
  for (auto* l = local->audio.codecs; l != nullptr && !found; l = l->next) {
    for (auto* r = remote->audio.codecs; r != nullptr && !found; r = r->next) {
      // The first local codec, in local order, with a remote codec of equal name, clock and
      // channels wins; the payload type is taken from the remote.
      if (!names_equal(l->name, r->name) || l->clock != r->clock || l->channels != r->channels) continue;
      // Both records get the same agreed codec, so each side writes and reads the remote's payload
      // type.
      for (zubo_p2p_sdp_audio_codec_t* n : {&local->audio.negotiated, &remote->audio.negotiated}) {
        put_cut(n->name, l->name);
        n->clock = l->clock;
        n->channels = l->channels;
        n->pt = r->pt;
      }
      local->audio.negotiated.ssrc = l->ssrc;
      found = true;
    }
  }

  found = false;
  for (auto* l = local->video.codecs; l != nullptr && !found; l = l->next) {
    if (std::strcmp(l->name, "rtx") == 0) continue;  // retransmission is no video codec of its own
    for (auto* r = remote->video.codecs; r != nullptr && !found; r = r->next) {
      if (!names_equal(l->name, r->name) || l->clock != r->clock) continue;
      // Both records take the remote's payload type and the local clock. Each keeps its own
      // profile-level-id, so the answer carries the local profile.
      const zubo_p2p_sdp_video_codec_t* own[2] = {l, r};
      zubo_p2p_sdp_video_codec_t* neg[2] = {&local->video.negotiated, &remote->video.negotiated};
      for (int i = 0; i < 2; ++i) {
        neg[i]->pt = r->pt;
        neg[i]->clock = l->clock;
        neg[i]->apt = -1;
        put_cut(neg[i]->profile_level_id, own[i]->profile_level_id);
        put_cut(neg[i]->name, own[i]->name);
      }
      local->video.negotiated.ssrc = l->ssrc;
      found = true;
    }
  }

  // Only when a video codec was agreed can a remote rtx whose apt points at it switch the remote
  // record to mode 2.
  if (found) {
    for (auto* r = remote->video.codecs; r != nullptr; r = r->next) {
      if (std::strcmp(r->name, "rtx") != 0 || r->apt != remote->video.negotiated.pt) continue;
      remote->video.rtx_mode = 2;
      remote->video.rtx_pt = r->pt;
      // A parsed entry carries no SSRC: the one of the FID group stays.
      if (r->ssrc != 0) remote->video.rtx_ssrc = r->ssrc;
      break;
    }
  }
  for (auto* l = local->video.codecs; l != nullptr; l = l->next) {
    if (std::strcmp(l->name, "rtx") != 0) continue;
    // The local rtx entry, if any, supplies the SSRC and clock; the payload type used is the
    // remote's.
    local->video.rtx_ssrc = l->ssrc;
    local->video.rtx_clock = l->clock;
    break;
  }
  // The local side mirrors the remote. Without a matching remote rtx, both keep whatever mode and
  // type the remote record had before.
  local->video.rtx_mode = remote->video.rtx_mode;
  local->video.rtx_pt = remote->video.rtx_pt;

  // The application entry is fixed on both sides, whatever either side listed.
  for (zubo_p2p_sdp_application_t* n : {&local->application.negotiated, &remote->application.negotiated}) {
    put_cut(n->name, "AES/KCP");
    n->pt = 6001;
    n->value = 3;
  }
  return 0;
}
