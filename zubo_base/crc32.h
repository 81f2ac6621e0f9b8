#pragma once
// CRC-32 of IEEE 802.3 (CRC-32/ISO-HDLC), reflected polynomial 0xEDB88320.
#include <cstdint>

uint32_t crc32_init();
uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint16_t len);
uint32_t crc32_final(uint32_t crc);
uint32_t crc32_checksum(const uint8_t* data, uint16_t len);
