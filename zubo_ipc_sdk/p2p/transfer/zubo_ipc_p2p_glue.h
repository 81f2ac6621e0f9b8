#pragma once
// What the P2P library calls on the camera side (signalling out, log records,
// WebRTC offer auth, hardware AES) and the sinks of incoming signalling.
#include <cstdint>

// Incoming signalling: MQTT protocol 302 and LAN camera frames. 0 or -1.
int gw_p2p_mqtt_data_cb(const char* ctx, const char* text, int length);
void lan_p2p_frm_data_cb(int socket, const char* ctx, const char* text, uint32_t length);

// Outgoing signalling: cloud MQTT (protocol 302), module MQTT, LAN clients.
int zubo_p2p_rtc_signaling_cb(const char* to, const char* text, int length);
int zubo_p2p_rtc_moto_signaling_cb(const char* moto_id, const char* text, int length);
int zubo_p2p_lan_signaling_cb(const char* to, const char* text, int length);
// A library log record, uploaded when shorter than 5120 bytes.
int zubo_p2p_rtc_log_cb(const char* text, int length);
// WebRTC offer auth against password ":" local key: 0 accepted, -1 rejected.
int zubo_p2p_rtc_auth(const char* local_id, int local_id_len, const char* auth, int auth_len);

// Hardware AES hooks over the registered hardware table.
int zubo_p2p_hw_aes_create(void** ctx, const char* mode, const char* direction, const uint8_t* key, int key_bits);
int zubo_p2p_hw_aes_destroy(void* ctx);
int zubo_p2p_hw_aes_encrypt(void* ctx, int length, uint8_t* iv, const uint8_t* in, uint8_t* out);
int zubo_p2p_hw_aes_decrypt(void* ctx, int length, uint8_t* iv, const uint8_t* in, uint8_t* out);
