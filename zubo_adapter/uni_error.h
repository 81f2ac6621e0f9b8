/*
 * Defines the runtime's negative result codes, grouped in numeric ranges: -1 to -3 for general
 * failures, -1xx for mutex, memory-pool and log-module errors, -2xx for semaphores, -3xx for
 * threads, -4xx for timers, -5xx for messages, -9xx for the key-value store, and -10xx and -12xx
 * for logging. Callers test the result against UNI_OK.
 */
#pragma once
// Result codes of the runtime: 0 on success, a negative code on failure.

inline constexpr int UNI_OK = 0;
inline constexpr int UNI_COM_ERROR = -1;          // general failure
inline constexpr int UNI_INVALID_PARM = -2;       // null pointer, value out of range
inline constexpr int UNI_MALLOC_FAILED = -3;      // out of memory

inline constexpr int UNI_CR_MUTEX_ERR = -104;
inline constexpr int UNI_MUTEX_LOCK_ERR = -105;
inline constexpr int UNI_MUTEX_UNLOCK_ERR = -108;
inline constexpr int UNI_MUTEX_RELEASE_ERR = -109;  // mutex or semaphore destruction
inline constexpr int UNI_CR_MEM_POOL_LOCK_ERR = -110;
inline constexpr int UNI_MEM_PARTITION_EMPTY = -111;
// Returned by FreeToPool for a full partition, a block already free, or a misaligned pointer.
inline constexpr int UNI_MEM_PARTITION_FULL = -112;
// Free treats this code as a heap pointer and hands it to the system allocator.
inline constexpr int UNI_MEM_PARTITION_NOT_FOUND = -113;
inline constexpr int UNI_LOG_MODULE_NOT_FOUND = -114;

inline constexpr int UNI_INIT_SEM_FAILED = -201;
inline constexpr int UNI_WAIT_SEM_FAILED = -202;
inline constexpr int UNI_POST_SEM_FAILED = -203;

inline constexpr int UNI_THRD_CREATE_FAILED = -302;

inline constexpr int UNI_TIMER_ID_EXIST = -401;
inline constexpr int UNI_TIMER_ID_NOT_FOUND = -402;
inline constexpr int UNI_TIMER_ID_INVALID = -403;

inline constexpr int UNI_MSG_NOT_FOUND = -501;
inline constexpr int UNI_MSG_LIST_EMPTY = -502;

inline constexpr int UNI_KVS_KEY_NOT_FOUND = -901;

// Returned by uni_log_print when a line's level is above the global or module limit.
inline constexpr int UNI_LOG_LEVEL_FILTERED = -1002;
inline constexpr int UNI_LOG_FORMAT_FAILED = -1003;

inline constexpr int UNI_LOG_SEQ_ENDED = -1200;
inline constexpr int UNI_LOG_SEQ_NOT_ENDED = -1201;
