#pragma once
// Media frame ring buffer calls used by call control.

// Readers positioned from now on start at the next I frame of the channel.
int zubo_ipc_ring_buffer_clean_user_state_and_buffer(int channel, int user);
