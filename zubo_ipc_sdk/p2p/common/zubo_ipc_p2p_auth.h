#pragma once
// The device's P2P credentials: the fixed user name, the password made once and
// reported to the cloud, the local key, and the cloud's P2P configuration, kept in
// the device database under "p2p_pwd", "p2p_auth_info" and "p2p_type".
#include <cstdint>

inline constexpr int P2P_PW_LEN = 8;        // characters of the password
inline constexpr int P2P_PW_SIZE = 9;       // with its terminator
inline constexpr int P2P_LOCAL_KEY_SIZE = 17;
inline constexpr char P2P_USER_NAME[] = "admin";
inline constexpr int P2P_AUTH_TYPE_OWN = 4;  // type bit of the device's own P2P library

// The parsed P2P configuration (all zero before; texts cut to their fields).
struct zubo_ipc_p2p_auth_param_t {
  char init_str[128];
  char crc_key[10];
  char p2p_key[20];
  char p2p_id[30];
  char wakeup_key[20];
  char wakeup_servers[3][30];
  int32_t type;  // 2 when absent
};

// The device's login record.
struct zubo_ipc_p2p_auth_t {
  char reserved[26];
  char user[9];
  char password[P2P_PW_SIZE];
  char local_key[24];
};
static_assert(sizeof(zubo_ipc_p2p_auth_t) == 68);

// Clears auth and fills user name, password (made and reported when none is
// stored; empty when that failed) and local key: 0; -2 for null.
int zubo_ipc_get_p2p_auth(zubo_ipc_p2p_auth_t* auth);
// Makes sure the cloud's type-4 configuration is stored; blocks until it is: 0.
int zubo_ipc_check_p2p_auth_update();
// 0; -2 null; -1 nothing stored; -802 the stored text is not JSON.
int zubo_ipc_p2p_get_auth_param(zubo_ipc_p2p_auth_param_t* param);
// The password into buf (P2P_PW_SIZE bytes): 0, or -1 when none is stored and
// twenty reports of a new one failed.
int zubo_ipc_p2p_get_pw(char* buf);
// The stored password into buf (P2P_PW_SIZE bytes), never making one: 0, or -1
// when none is stored.
int zubo_ipc_p2p_read_pw(char* buf);
// Reports password to the cloud: the call's result.
int zubo_ipc_p2p_update_pw(const char* password);
// Fetches the type-4 configuration and stores it: 0, -1 without a reply, or the call's error.
int zubo_ipc_get_p2p_auth_proc();
// The local key (dest holds P2P_LOCAL_KEY_SIZE bytes): 0.
int zubo_ipc_p2p_get_key(char* dest);
// "admin" (dest holds 6 bytes).
int zubo_ipc_p2p_get_username(char* dest);
// "p2pId" of the stored configuration into dest (30 bytes): 0 (nothing copied
// when absent); -2 null; -1 nothing stored; -802 not JSON.
int zubo_ipc_p2p_get_id(char* dest);
// Forgets the credentials, then asks the application for a reset (2): 0.
int zubo_ipc_p2p_reboot();
