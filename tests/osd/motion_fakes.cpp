// The settings module's calls into motion detection, which is not part of
// these tests. Weak, so the real ones win once the link brings them in.
__attribute__((weak)) void MotionDetectSetSensitivity(int) {}
__attribute__((weak)) void MotionDetectSetZone() {}
