#pragma once

struct MediaCalls {
  int sensitivity;
  int lastLevel;
  int zone;
  int recordStop;
};
extern MediaCalls gMediaCalls;
