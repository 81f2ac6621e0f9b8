#pragma once
// Fixed-size memory pool with guard-checked nodes, and the library's plain
// allocation wrappers (records are freed with the C library's free).
#include <cstddef>

struct zubo_p2p_memory_pool_t;

// Pool of count nodes of unit bytes, all free; none when memory is short.
zubo_p2p_memory_pool_t* zubo_p2p_memory_pool_create(int count, int unit);
// User data of the first free node; none for no pool or when every node is in use.
void* zubo_p2p_memory_pool_allocate(zubo_p2p_memory_pool_t* pool);
// Returns a node; a broken guard word or a node not in use stops the process.
void zubo_p2p_memory_pool_free(void* data);
// Frees the pool; a node still in use stops the process.
void zubo_p2p_memory_pool_destroy(zubo_p2p_memory_pool_t* pool);
int zubo_p2p_memory_pool_free_count(zubo_p2p_memory_pool_t* pool);

// Zeroed heap block, or none.
void* zubo_p2p_zalloc(size_t size);
// Plain heap block, or none.
void* zubo_p2p_malloc(size_t size);
