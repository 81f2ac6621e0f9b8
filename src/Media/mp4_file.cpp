// MP4 handle lifetime, track queries and sample reads, common to files being
// written and files being read.
#include "src/Media/mp4_file.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "src/Media/mp4_file_internal.h"

namespace {

// Repeats a positional read or write until the whole range is done.
template <typename Io, typename Byte>
bool transfer_all(Io io, int fd, Byte* data, uint64_t size, uint64_t offset) {
  // A short transfer advances the data pointer, size and offset and goes again, and EINTR retries
  // with nothing moved. A zero return, such as end of file on a read, or any other error returns
  // false with an unknown part already done.
  while (size > 0) {
    ssize_t n = io(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

// Returns true only when all bytes were written at the given offset. The file position is neither
// used nor moved.
bool mp4_pwrite_all(int fd, const uint8_t* data, uint64_t size, uint64_t offset) {
  return transfer_all(::pwrite, fd, data, size, offset);
}

bool mp4_pread_all(int fd, uint8_t* data, uint64_t size, uint64_t offset) {
  return transfer_all(::pread, fd, data, size, offset);
}

// A linear search by id that returns null for an invalid handle, the invalid track id or an absent
// id. With duplicate ids, the first track wins.
Mp4Track* mp4_find_track(MP4FileHandle file, MP4TrackId id) {
  if (file == MP4_INVALID_FILE_HANDLE || id == MP4_INVALID_TRACK_ID) return nullptr;
  for (auto& t : file->tracks)
    if (t.id == id) return &t;
  return nullptr;
}

// When the handle was opened for writing, the file is finished before the descriptor is closed.
// The handle is deleted even when either step fails, so it must not be used after this call,
// whatever it returns.
bool MP4Close(MP4FileHandle file, uint32_t /*flags*/) {
  if (file == MP4_INVALID_FILE_HANDLE) return false;
  bool ok = !file->writing || mp4_finish_write(*file);
  if (file->fd >= 0 && ::close(file->fd) != 0) ok = false;
  delete file;
  return ok;
}

namespace {

bool type_matches(const Mp4Track& t, const char* type) {
  // A null type matches every track. Otherwise the first four characters are compared, ignoring
  // case.
  return type == nullptr || strncasecmp(t.type, type, 4) == 0;
}

// Builds an array of malloc'd copies, ended by a null entry, with a parallel size array. Both
// arrays get one spare zeroed slot. An empty set still gets a one-byte block, so its null entry
// cannot end the list early.
uint8_t** copy_sets(const std::vector<std::vector<uint8_t>>& sets, uint32_t** sizes) {
  auto** data = static_cast<uint8_t**>(std::calloc(sets.size() + 1, sizeof(uint8_t*)));
  *sizes = static_cast<uint32_t*>(std::calloc(sets.size() + 1, sizeof(uint32_t)));
  // If either calloc failed, the partial result is returned. The caller sees the null and frees
  // both arrays.
  if (data == nullptr || *sizes == nullptr) return data;
  for (size_t i = 0; i < sets.size(); ++i) {
    data[i] = static_cast<uint8_t*>(std::malloc(sets[i].empty() ? 1 : sets[i].size()));
    // The loop stops at a failed copy, leaving that entry null for the caller to detect.
    if (data[i] == nullptr) break;
    if (!sets[i].empty()) std::memcpy(data[i], sets[i].data(), sets[i].size());
    (*sizes)[i] = static_cast<uint32_t>(sets[i].size());
  }
  return data;
}

void free_sets(uint8_t** data, uint32_t* sizes) {
  // Frees entries up to the first null, which is either the terminator or the point where
  // copy_sets stopped.
  if (data != nullptr)
    for (uint8_t** p = data; *p != nullptr; ++p) std::free(*p);
  std::free(data);
  std::free(sizes);
}

}  // namespace

// Counts the tracks of the type. The subType is never consulted.
uint32_t MP4GetNumberOfTracks(MP4FileHandle file, const char* type, uint8_t /*subType*/) {
  if (file == MP4_INVALID_FILE_HANDLE) return 0;
  uint32_t n = 0;
  for (const auto& t : file->tracks) n += type_matches(t, type) ? 1 : 0;
  return n;
}

MP4TrackId MP4FindTrackId(MP4FileHandle file, uint16_t index, const char* type, uint8_t /*subType*/) {
  if (file == MP4_INVALID_FILE_HANDLE) return MP4_INVALID_TRACK_ID;
  for (const auto& t : file->tracks) {
    if (!type_matches(t, type)) continue;
    // The index counts only tracks of the type. Example: index 1 with type "vide" is the second
    // video track in file order.
    if (index == 0) return t.id;
    --index;
  }
  return MP4_INVALID_TRACK_ID;
}

const char* MP4GetTrackType(MP4FileHandle file, MP4TrackId track) {
  const Mp4Track* t = mp4_find_track(file, track);
  return t != nullptr ? t->type : nullptr;
}

MP4Duration MP4GetTrackDuration(MP4FileHandle file, MP4TrackId track) {
  const Mp4Track* t = mp4_find_track(file, track);
  return t != nullptr ? t->duration : 0;
}

uint32_t MP4GetTrackTimeScale(MP4FileHandle file, MP4TrackId track) {
  const Mp4Track* t = mp4_find_track(file, track);
  return t != nullptr ? t->timeScale : 0;
}

MP4SampleId MP4GetTrackNumberOfSamples(MP4FileHandle file, MP4TrackId track) {
  const Mp4Track* t = mp4_find_track(file, track);
  return t != nullptr ? static_cast<MP4SampleId>(t->samples.size()) : 0;
}

double MP4GetTrackVideoFrameRate(MP4FileHandle file, MP4TrackId track) {
  const Mp4Track* t = mp4_find_track(file, track);
  if (t == nullptr || t->duration == 0) return 0.0;
  // Gives the average rate. Example: 300 samples, duration 900000 and timeScale 90000 give
  // 300*90000/900000 = 30.0.
  return static_cast<double>(t->samples.size()) * t->timeScale / static_cast<double>(t->duration);
}

// On success the caller owns all four arrays and releases them with MP4FreeH264SeqPictHeaders. On
// any failure all four outputs are left null.
bool MP4GetTrackH264SeqPictHeaders(MP4FileHandle file, MP4TrackId track, uint8_t*** seqHeaders,
                                   uint32_t** seqHeaderSize, uint8_t*** pictHeaders,
                                   uint32_t** pictHeaderSize) {
  const Mp4Track* t = mp4_find_track(file, track);
  if (t == nullptr || !t->avc || seqHeaders == nullptr || seqHeaderSize == nullptr ||
      pictHeaders == nullptr || pictHeaderSize == nullptr)
    return false;
  *seqHeaders = copy_sets(t->sps, seqHeaderSize);
  *pictHeaders = copy_sets(t->pps, pictHeaderSize);
  bool complete = *seqHeaders != nullptr && *seqHeaderSize != nullptr && *pictHeaders != nullptr &&
                  *pictHeaderSize != nullptr;
  // Only the entries for real sets are checked, because the extra slot is the terminator and is
  // always null.
  for (size_t i = 0; complete && i < t->sps.size(); ++i) complete = (*seqHeaders)[i] != nullptr;
  for (size_t i = 0; complete && i < t->pps.size(); ++i) complete = (*pictHeaders)[i] != nullptr;
  if (!complete) {
    MP4FreeH264SeqPictHeaders(*seqHeaders, *seqHeaderSize, *pictHeaders, *pictHeaderSize);
    *seqHeaders = *pictHeaders = nullptr;
    *seqHeaderSize = *pictHeaderSize = nullptr;
  }
  return complete;
}

void MP4FreeH264SeqPictHeaders(uint8_t** seqHeaders, uint32_t* seqHeaderSize, uint8_t** pictHeaders,
                               uint32_t* pictHeaderSize) {
  free_sets(seqHeaders, seqHeaderSize);
  free_sets(pictHeaders, pictHeaderSize);
}

// Sample ids start at 1. With *bytes non-null, the caller's buffer is used and *numBytes must give
// its capacity. With *bytes null, a buffer is malloc'd and passes to the caller, to be released
// with MP4Free.
bool MP4ReadSample(MP4FileHandle file, MP4TrackId track, MP4SampleId sample, uint8_t** bytes,
                   uint32_t* numBytes, MP4Timestamp* startTime, MP4Duration* duration,
                   MP4Duration* renderingOffset, bool* isSyncSample) {
  const Mp4Track* t = mp4_find_track(file, track);
  if (t == nullptr || file->writing || bytes == nullptr || numBytes == nullptr || sample == 0 ||
      sample > t->samples.size())
    return false;
  const Mp4Sample& s = t->samples[sample - 1];
  uint8_t* buffer = *bytes;
  if (buffer != nullptr && *numBytes < s.size) return false;
  if (buffer == nullptr) buffer = static_cast<uint8_t*>(std::malloc(s.size == 0 ? 1 : s.size));
  if (buffer == nullptr) return false;
  if (!mp4_pread_all(file->fd, buffer, s.size, s.offset)) {
    // Only a buffer allocated here is freed. On failure, *bytes and *numBytes are left unchanged.
    if (*bytes == nullptr) std::free(buffer);
    return false;
  }
  *bytes = buffer;
  *numBytes = s.size;
  if (startTime != nullptr) *startTime = s.time;
  if (duration != nullptr) *duration = s.duration;
  if (renderingOffset != nullptr) *renderingOffset = static_cast<MP4Duration>(static_cast<int64_t>(s.renderOffset));
  if (isSyncSample != nullptr) *isSyncSample = s.sync;
  return true;
}

// Releases buffers allocated by MP4ReadSample.
void MP4Free(void* p) { std::free(p); }
