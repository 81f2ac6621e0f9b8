#pragma once
// Work queue: jobs (a function and its argument) run first in, first out on a
// small pool of worker threads; one process-wide queue with two workers.
#include <cstdint>

#include "zubo_adapter/uni_error.h"

using WorkFunc = void (*)(void* arg);

struct WorkQueue;

int zb_work_queue_init();
// UNI_COM_ERROR before zb_work_queue_init.
int zb_work_queue_add(WorkFunc func, void* arg);

int work_queue_create(WorkQueue** out, uint16_t stack_size, int32_t priority, int workers);
int work_queue_add(WorkQueue* queue, WorkFunc func, void* arg);
