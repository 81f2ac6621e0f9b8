#pragma once
// Plain files under "/DeviceInfo/": the push delay and the door names.
#include <cstddef>

inline constexpr size_t kChannelNameSize = 35;
inline constexpr size_t kChannelNameMax = 30;  // characters kept of a door name

// Door names as reported to the phone; index 0 door 1, 1 door 2.
extern char ChannelNames[2][kChannelNameSize];

// Stores the push delay (10 ms ticks) as "%d".
void SavePushDelay(int ticks);
// Reads the stored push delay into *ticks and returns it; when none is stored,
// stores and returns the default.
int LoadPushDelay(int* ticks);

// Door names from "/DeviceInfo/Channel.conf" (a missing line keeps its default
// name); without the file, the default names, written to the file.
void LoadChannelNames();
// Checks and stores both names (into ChannelNames and the file). -1 and nothing
// changed when a name is longer than kChannelNameMax or holds a quote, a
// backslash or a control character.
int SaveChannelNames(const char* door1, const char* door2);
