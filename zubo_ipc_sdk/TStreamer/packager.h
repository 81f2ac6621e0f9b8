#pragma once
// The packager singleton the streamer holds: nothing in this system packs
// media through it.

struct Packager {
  int inited;
  void* user1;  // the first caller's values
  void* user2;
  // Always -3: no packing is built.
  int (*Pack)(Packager* packager, const void* in, int len, void* out, int* outLen);
};

// The packager, made on the first call with that call's two values.
Packager* GetPackagerInstance(void* user1, void* user2);
