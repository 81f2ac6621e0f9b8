#!/usr/bin/python3
"""Independent RTP/RTCP codec for tests, on aiortc's packet classes.

  rtp_codec.py vectors SEED   prints packets aiortc serialises, one per line:
      rtp HEX PAYLOAD_HEX PT MARKER SEQ TS SSRC CSRC_COUNT EXT_WORDS
      nack HEX SENDER_SSRC MEDIA_SSRC LOST,LOST,...
      compound HEX TYPE,TYPE,...
  rtp_codec.py parse          reads RTP packets as hex lines on stdin and prints
      PT MARKER SEQ TS SSRC PAYLOAD_HEX for each (aiortc's reading of them).
"""
import random
import sys

from aiortc.rtcrtpparameters import RTCRtpHeaderExtensionParameters, RTCRtpParameters
from aiortc.rtp import (RTCP_RTPFB_NACK, HeaderExtensionsMap, RtcpReceiverInfo, RtcpRrPacket,
                        RtcpRtpfbPacket, RtcpSdesPacket, RtcpSenderInfo, RtcpSourceInfo,
                        RtcpSrPacket, RtpPacket)


def ext_map():
    m = HeaderExtensionsMap()
    m.configure(RTCRtpParameters(headerExtensions=[
        RTCRtpHeaderExtensionParameters(id=1, uri="urn:ietf:params:rtp-hdrext:sdes:mid"),
        RTCRtpHeaderExtensionParameters(
            id=2, uri="http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time"),
    ]))
    return m


def rtp_vectors(rnd):
    emap = ext_map()
    for csrcs in range(16):
        for ext in (False, True):
            for padding in (0, 1, rnd.randint(2, 255)):
                payload = rnd.randbytes(rnd.randint(0 if padding == 0 else 1, 300))
                p = RtpPacket(payload_type=rnd.randint(0, 127), marker=rnd.randint(0, 1),
                              sequence_number=rnd.randint(0, 65535),
                              timestamp=rnd.randint(0, 2**32 - 1), ssrc=rnd.randint(1, 2**32 - 1),
                              payload=payload)
                p.csrc = [rnd.randint(0, 2**32 - 1) for _ in range(csrcs)]
                p.padding_size = padding
                if ext:
                    p.extensions.mid = str(rnd.randint(0, 99))
                    p.extensions.abs_send_time = rnd.randint(0, 2**24 - 1)
                data = p.serialize(emap)
                words = 0
                if ext:
                    off = 12 + 4 * csrcs
                    words = int.from_bytes(data[off + 2:off + 4], "big")
                print("rtp", data.hex(), payload.hex() or "-", p.payload_type, p.marker,
                      p.sequence_number, p.timestamp, p.ssrc, csrcs, words)


def sorted_lost(rnd):
    # Sorted lists whose gaps are sometimes within one bitmask, sometimes over 16.
    start = rnd.randint(0, 60000)
    lost = [start]
    for _ in range(rnd.randint(0, 40)):
        gap = rnd.choice([1, 1, 2, 5, 16, 17, 18, 40, 300])
        if lost[-1] + gap > 65535:
            break
        lost.append(lost[-1] + gap)
    return lost


def nack_vectors(rnd):
    for _ in range(60):
        lost = sorted_lost(rnd)
        p = RtcpRtpfbPacket(fmt=RTCP_RTPFB_NACK, ssrc=rnd.randint(1, 2**32 - 1),
                            media_ssrc=rnd.randint(1, 2**32 - 1), lost=lost)
        print("nack", bytes(p).hex(), p.ssrc, p.media_ssrc, ",".join(map(str, lost)))


def compound_vectors(rnd):
    for _ in range(10):
        sr = RtcpSrPacket(ssrc=rnd.randint(1, 2**32 - 1),
                          sender_info=RtcpSenderInfo(ntp_timestamp=rnd.randint(0, 2**64 - 1),
                                                     rtp_timestamp=rnd.randint(0, 2**32 - 1),
                                                     packet_count=rnd.randint(0, 1000),
                                                     octet_count=rnd.randint(0, 10**6)),
                          reports=[RtcpReceiverInfo(ssrc=rnd.randint(1, 2**32 - 1), fraction_lost=3,
                                                    packets_lost=5, highest_sequence=70000,
                                                    jitter=12, lsr=0, dlsr=0)])
        cname = bytes(rnd.choice(b"abcdefgh") for _ in range(rnd.randint(1, 20)))
        sdes = RtcpSdesPacket(chunks=[RtcpSourceInfo(ssrc=sr.ssrc, items=[(1, cname)])])
        nack = RtcpRtpfbPacket(fmt=RTCP_RTPFB_NACK, ssrc=sr.ssrc, media_ssrc=rnd.randint(1, 2**32 - 1),
                               lost=sorted_lost(rnd))
        rr = RtcpRrPacket(ssrc=sr.ssrc)
        parts = [sr, sdes, nack, rr]
        print("compound", b"".join(bytes(p) for p in parts).hex(), "200,202,205,201")


def parse_stdin():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        p = RtpPacket.parse(bytes.fromhex(line))
        print(p.payload_type, p.marker, p.sequence_number, p.timestamp, p.ssrc, p.payload.hex() or "-")


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "vectors":
        rnd = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 1)
        rtp_vectors(rnd)
        nack_vectors(rnd)
        compound_vectors(rnd)
    elif len(sys.argv) >= 2 and sys.argv[1] == "parse":
        parse_stdin()
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
