#pragma once
// Connects the media modules to call control, the board, the OSD and the SDK
// glue through their hook tables. Called once at start, before the media
// system starts; the recorder's free-space entry is the card storage's own, so
// the order against InitSDCard does not matter.
void InstallMediaHooks();
