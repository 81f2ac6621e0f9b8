#pragma once
// Call control, the board and the ring buffer as the audio module sees them.
#include <cstdint>
#include <mutex>
#include <vector>

#include "src/Media/audio.h"
#include "tests/audio_host/audio_test_util.h"

struct FakeNeighbours {
  static inline uint16_t talkAudioHold = 0xFFFF;
  static inline std::vector<uint16_t> promptTimers;
  static inline int amp = 0;
  static inline bool online = true;
  struct Put {
    uint32_t size;
    uint64_t ptsUs;
    double energyDb;
  };
  static inline std::mutex putMutex;
  static inline std::vector<Put> puts;

  // Installs the hooks with the neighbours as a new process has them.
  static void install() {
    talkAudioHold = 0xFFFF;
    promptTimers.clear();
    amp = 0;
    online = true;
    {
      std::lock_guard lock(putMutex);
      puts.clear();
    }
    AudioSetHooks({[] { return talkAudioHold; }, [](uint16_t ticks) { promptTimers.push_back(ticks); },
                   [](int on) { amp = on; }, [] { return online; },
                   [](const uint8_t* pcm, uint32_t size, uint64_t pts) {
                     const double db = energy_db(reinterpret_cast<const int16_t*>(pcm), size / 2);
                     std::lock_guard lock(putMutex);
                     puts.push_back({size, pts, db});
                   }});
  }
  static std::vector<Put> taken() {
    std::lock_guard lock(putMutex);
    return puts;
  }
};
