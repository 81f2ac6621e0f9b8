#pragma once
// Sequence window of received binary frames: per source, the sequence number must
// grow. Checked only while the time-check switch is on (the MQTT application layer
// sets it at start and, with TLS to the broker, clears it again).
#include <cstdint>

inline constexpr int MQC_SEQ_ERR_REPLAY = -938;

void mqc_seq_set_time_check(bool on);
// 0 when accepted; MQC_SEQ_ERR_REPLAY when the source's last sequence is not lower.
// Source 0 and everything while the switch is off are accepted. Up to five sources
// are remembered; a sixth overwrites the oldest entries in turn.
int mqc_seq_check(uint32_t source, uint32_t seq);
