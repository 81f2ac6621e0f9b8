// AAC frames in RTP with RFC 3640 AU headers, and ADTS parsing and writing.
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_aac_rtp.h"

#include <cstring>

#include "zubo_adapter/uni_log.h"
#include "zubo_ipc_sdk/p2p/transfer/zubo_ipc_h264_rtp.h"

namespace {

constexpr uint8_t kAacPayloadType = 97;
// 12-byte RTP header, 2-byte AU-headers-length and one 2-byte AU header.
constexpr int kAacRtpHeaderLen = 16;  // RTP header, AU-headers-length, one AU header

// Pre-incremented per stream, so each stream's first packet carries 1; uint16_t wraps after 65535
// to 0.
uint16_t g_aac_seq[ZUBO_RTP_STREAMS];
// Written into the SSRC position; advances by 4 per packet.
uint32_t g_aac_ssrc_counter[ZUBO_RTP_STREAMS];

}  // namespace

int zubo_ipc_pack_aac_rtp(const uint8_t* frame, int len, int* packetLen, uint8_t* packet, int index) {
  if (frame == nullptr || packetLen == nullptr || packet == nullptr || len < 0 || index < 0 ||
      index >= ZUBO_RTP_STREAMS) {
    PR_ERR("input param error\n");
    return -2;
  }
  PR_DEBUG("%p %p %d", static_cast<const void*>(frame), static_cast<void*>(packet), len);
  // The counter advances before the bytes are written, so a stream's first packet carries SSRC
  // bytes 00 00 00 00 and the next 00 00 00 04.
  const uint32_t c = g_aac_ssrc_counter[index];
  g_aac_ssrc_counter[index] = c + 4;
  zubo_ipc_put_rtp_header(packet, true, kAacPayloadType, ++g_aac_seq[index], 0, 0);
  packet[8] = static_cast<uint8_t>((c + 3) >> 24);
  packet[9] = static_cast<uint8_t>(((c + 2) >> 16) & 0xFF);
  packet[10] = static_cast<uint8_t>(((c + 1) >> 8) & 0xFF);
  packet[11] = static_cast<uint8_t>(c & 0xFF);
  // An oversized frame still advances the sequence and counter and returns 0, so callers must
  // check *packetLen for 0.
  if (len > ZUBO_RTP_AAC_MAX_FRAME) {
    *packetLen = 0;
  } else {
    // The AU header is a 13-bit size followed by a 3-bit index of 0: a 100-byte frame gives 800,
    // bytes 0x03 0x20; 1416 fits below 8192.
    const unsigned au = static_cast<unsigned>(len) << 3;
    packet[12] = 0x00;
    packet[13] = 0x10;  // AU-headers-length: one 16-bit AU header
    packet[14] = static_cast<uint8_t>(au >> 8);
    packet[15] = static_cast<uint8_t>(au);
    std::memcpy(packet + kAacRtpHeaderLen, frame, static_cast<size_t>(len));
    *packetLen = len + kAacRtpHeaderLen;
  }
  PR_DEBUG("rtp_len [%d] ", *packetLen);
  return 0;
}

int zubo_ipc_parse_adts_header(const uint8_t* data, zubo_ipc_adts_header_t* header) {
  if (data == nullptr || header == nullptr) {
    PR_ERR("input param error[%p][%p]", static_cast<const void*>(data), static_cast<void*>(header));
    return -2;
  }
  // Both checks together require the first 12 bits to be set; the 7 header bytes are read without
  // a length check.
  if (data[0] != 0xFF || data[1] < 0xF0) {
    PR_ERR("not aac data");
    return -1;
  }
  header->syncword = 0;
  header->id = (data[1] >> 3) & 0x01;
  header->layer = (data[1] >> 1) & 0x03;
  header->protection_absent = data[1] & 0x01;
  header->profile = (data[2] >> 6) & 0x03;
  header->sf_index = (data[2] >> 2) & 0x0F;
  header->private_bit = (data[2] >> 1) & 0x01;
  header->channel_configuration = ((data[2] & 0x01) << 2) | ((data[3] >> 6) & 0x03);
  header->original = (data[3] >> 5) & 0x01;
  header->home = (data[3] >> 4) & 0x01;
  header->copyright_identification_bit = (data[3] >> 3) & 0x01;
  header->copyright_identification_start = (data[3] >> 2) & 0x01;
  // The 13-bit length spans bytes 3 to 5: bytes 0x00 0x20 0x1F give 0 + 256 + 0 = 256.
  header->aac_frame_length = ((data[3] & 0x03) << 11) | (data[4] << 3) | ((data[5] >> 5) & 0x07);
  header->adts_buffer_fullness = ((data[5] & 0x1F) << 6) | ((data[6] >> 2) & 0x3F);
  header->number_of_raw_data_blocks_in_frame = data[6] & 0x03;
  return 0;
}

int zubo_ipc_show_adts_info(const zubo_ipc_adts_header_t* h) {
  if (h == nullptr) return -2;
  PR_TRACE(
      "ADTS INFO:\nid = %d\nlayer = %d\nprotection_absent = %d\nprofile = %d\nsf_index = %d\nprivate_bit = %d\n"
      "channel_configuration = %d\noriginal = %d\nhome = %d\naac_frame_length = %d\n",
      h->id, h->layer, h->protection_absent, h->profile, h->sf_index, h->private_bit, h->channel_configuration,
      h->original, h->home, h->aac_frame_length);
  return 0;
}

int zubo_ipc_comb_adts_header(int profile, int sfIndex, int channels, int frameLen, uint8_t* out) {
  if (out == nullptr || frameLen <= 6) {
    PR_ERR("input param error[%d][%p]", frameLen, static_cast<void*>(out));
    return -2;
  }
  std::memset(out, 0, 60);
  out[0] = 0xFF;
  // 0xF9 ends the sync word with id 1, layer 0 and protection_absent 1, so there is no CRC and the
  // header stays 7 bytes.
  out[1] = 0xF9;
  // Nothing is masked: callers keep profile 0..3, sfIndex 0..15 and channels 0..7, or the values
  // spill into neighbouring fields.
  out[2] = static_cast<uint8_t>((profile << 6) | (sfIndex << 2) | (channels >> 2));
  out[3] = static_cast<uint8_t>((channels << 6) | (frameLen >> 11));
  out[4] = static_cast<uint8_t>(frameLen >> 3);
  // The length's low 3 bits lead byte 5; the rest of bytes 5 and 6 sets buffer fullness to all
  // ones and leaves the raw-block count at 0, meaning one block.
  out[5] = static_cast<uint8_t>((frameLen << 5) | 0x1F);
  out[6] = 0xFC;
  return 0;
}

int zubo_ipc_unpack_aac_rtp(const uint8_t* packet, int len, uint8_t* out, int* outLen) {
  if (packet == nullptr || out == nullptr || outLen == nullptr) {
    PR_ERR("input param error[%p][%p][%p]", static_cast<const void*>(packet), static_cast<void*>(out),
           static_cast<void*>(outLen));
    return -2;
  }
  // The AU size comes from the AU header's top 13 bits; packets shorter than 16 bytes get -1.
  const int size = len >= kAacRtpHeaderLen ? ((packet[14] << 8) | packet[15]) >> 3 : -1;
  // One AU per packet: for AU header bytes 0x03 0x20 (100 bytes) the packet must be exactly 116
  // bytes long, and the AU must fit the capacity given in *outLen.
  if (size < 0 || len != size + kAacRtpHeaderLen || size > *outLen) {
    PR_ERR("data error [%d][%d][%d]", len, size, *outLen);
    return -1;
  }
  std::memcpy(out, packet + kAacRtpHeaderLen, static_cast<size_t>(size));
  *outLen = size;
  return 0;
}
