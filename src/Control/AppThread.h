#pragma once
// Named, detached application threads of call control. They run for the life
// of the process; StopAppThreads ends them (used where the process must end in
// order, as in the tests).
#include <chrono>

// Starts fn on a new thread named name (the OS keeps its first 15 characters).
void StartAppThread(const char* name, void (*fn)());
// false while StopAppThreads runs, and after it when a thread did not end in
// time: loops end and sleeps return early.
bool AppThreadsRunning();
// Sleeps ms milliseconds, or until the monotonic time point; false when the
// threads are being stopped.
bool AppSleepMs(int ms);
bool AppSleepUntil(std::chrono::steady_clock::time_point end);
// Asks every application thread to end and waits for them (at most 10 s).
// When all have ended, threads started afterwards run.
void StopAppThreads();
