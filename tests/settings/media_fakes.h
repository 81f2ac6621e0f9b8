/*
 * Counts of motion-detection calls, shared through one global record.
 */
#pragma once

struct MotionCalls {
  int sensitivity;
  int lastLevel;
  int zone;
};
extern MotionCalls gMotionCalls;
