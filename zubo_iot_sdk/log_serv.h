#pragma once
// Online log service: log sequences and their upload.

// env: platform name or null; path: where the service keeps its state.
int log_serv_init(const char* env, const char* path);
