#pragma once
// The camera's activation capability text that the device core sends to the cloud.

// A Malloc'ed 256-byte text {"type":4,"skill":{...}} (plain JSON); null when
// memory is short. The caller frees it with Free.
void httpc_ipc_get_active_skills(char** out);
