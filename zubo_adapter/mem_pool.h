#pragma once
// The SDK's allocator: fixed-block partitions with the heap behind them, and the
// SDK's small string routines.
//
// Building with ZUBO_MEM_POOL_BYPASS=1 sends Malloc/Free straight to the heap so
// that memory checkers see every block.
#include <cstdint>

#include "zubo_adapter/uni_error.h"

#ifndef ZUBO_MEM_POOL_BYPASS
#define ZUBO_MEM_POOL_BYPASS 0
#endif

struct MemPartitionCfg {
  uint32_t blockSize;
  uint32_t blockCount;
};

void* Malloc(int size);
void Free(void* ptr);

int InitDefaultMemPool();
int CreateMemPool(const MemPartitionCfg* table, int rows);
int CreateMemPartition(uint32_t block_count, uint32_t block_size);
void* MallocFromPool(int size, int* result);
// UNI_MEM_PARTITION_FULL also refuses a block that is already free and a
// pointer into the middle of a block.
int FreeToPool(void* ptr);
void ReleaseMemPool();
void ShowMemPoolInfo();

char* uni_strdup(const char* text);
int uni_strcmp(const char* a, const char* b);
int uni_strncasecmp(const char* a, const char* b, int n);
char* uni_bytes_to_hex_str(char* out, const uint8_t* bytes, int n);
int uni_str_rfind_char(const char* text, int offset, char ch);
bool uni_check_version_format(const char* text);
