#pragma once
// WebRTC camera sessions.

// Offer authentication: expected must be the Base64 of HMAC-SHA256(key, message)
// (44 characters), compared in constant time over its whole length: 0 or -1.
int __webrtc_auth_check(const char* key, const char* message, const char* expected, int expected_len);
