"""The phone tool's video file of a stream: a collection that ends inside a frame
leaves that frame out, so no parameter sets come without their picture (which a
decoder refuses), and a last frame that came whole is kept."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "phone"))

import p2p_media  # noqa: E402

SPS, PPS = bytes([0x67, 0x42, 0xC0, 0x1E, 0xD9]), bytes([0x68, 0xCE, 0x3C, 0x80])
IDR, SLICE = bytes([0x65]) + bytes(range(40)), bytes([0x41]) + bytes(range(9))


def rtp(payload, seq):
    return struct.pack(">BBHII", 0x80, 96, seq, 0, 1) + payload


def fu_a(nal, pieces):
    """The FU-A payloads of one NAL unit in `pieces` parts."""
    body, step = nal[1:], -(-(len(nal) - 1) // pieces)
    parts = [body[i:i + step] for i in range(0, len(body), step)]
    indicator = (nal[0] & 0xE0) | 28
    return [bytes([indicator, (0x80 if i == 0 else 0) | (0x40 if i == len(parts) - 1 else 0) | (nal[0] & 0x1F)])
            + part for i, part in enumerate(parts)]


def channel_bytes(ms, key, payloads):
    """A frame's packets on the video channel, each behind its frame header."""
    out = b""
    for seq, payload in enumerate(payloads):
        packet = rtp(payload, seq)
        if key:
            out += struct.pack("<IIQIIHHHHI", 1, 0, ms, 8, 0, 5, 640, 480, 15, len(packet)) + packet
        else:
            out += struct.pack("<IIQIII", 1, 0, ms, 0, 0, len(packet)) + packet
    return out


def annexb(*nals):
    return b"".join(b"\0\0\0\1" + nal for nal in nals)


class VideoFile(unittest.TestCase):
    def test_a_last_frame_cut_short_is_left_out(self):
        i_frame = [SPS, PPS] + fu_a(IDR, 3)
        stream = channel_bytes(1000, True, i_frame) + channel_bytes(1066, False, [SLICE])
        earlier = annexb(SPS, PPS, IDR, SLICE)
        cases = [
            # what, the last frame's bytes when the collection ended, the video file
            ("a whole P frame", channel_bytes(1133, False, [SLICE]), earlier + annexb(SLICE)),
            ("a whole I frame", channel_bytes(1133, True, i_frame), earlier + annexb(SPS, PPS, IDR)),
            ("an I frame cut after its parameter sets", channel_bytes(1133, True, i_frame[:2]), earlier),
            ("an I frame cut inside its picture", channel_bytes(1133, True, i_frame[:4]), earlier),
            ("an I frame cut inside a packet", channel_bytes(1133, True, i_frame)[:-5], earlier),
        ]
        for what, tail, video in cases:
            with self.subTest(what):
                sink = p2p_media.MediaSink()
                data = stream + tail
                for at in range(0, len(data), 17):  # in pieces, as the channel delivers them
                    sink.feed(1, data[at:at + 17])
                self.assertEqual(sink.whole_video(), video)
                self.assertEqual(sink.depack.errors, 0)
                self.assertEqual([f["key"] for f in sink.frames], [True, False, "I frame" in what])


if __name__ == "__main__":
    unittest.main()
