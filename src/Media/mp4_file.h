#pragma once
// MP4 (ISO base media) files with one call per operation, in the classic C style:
// a writer for H.264 recordings (ftyp, mdat, moov with avc1/avcC and the sample
// tables) and a reader for files of any common muxer (moov before or after mdat,
// several chunks, stco or co64). Paths are host paths: callers holding a board
// path pass plat_path() of it.
//
// Every size, count and offset read from a file is checked against the file; a
// damaged file makes MP4Read fail, never read outside its buffers.
#include <cstdint>

struct Mp4File;
using MP4FileHandle = Mp4File*;
using MP4TrackId = uint32_t;
using MP4SampleId = uint32_t;  // 1-based
using MP4Timestamp = uint64_t;
using MP4Duration = uint64_t;

inline constexpr MP4FileHandle MP4_INVALID_FILE_HANDLE = nullptr;
inline constexpr MP4TrackId MP4_INVALID_TRACK_ID = 0;
inline constexpr MP4Duration MP4_INVALID_DURATION = ~MP4Duration{0};
inline constexpr const char* MP4_VIDEO_TRACK_TYPE = "vide";
inline constexpr const char* MP4_AUDIO_TRACK_TYPE = "soun";

// ---- Writing ----

// Creates (truncates) a file for writing. With addFtyp an ftyp box of majorBrand
// (default "mp42", minor version 0) and the given compatible brands (default
// "mp42", "isom") starts the file; with addIods the movie carries an iods box.
MP4FileHandle MP4CreateEx(const char* fileName, uint32_t flags = 0, int addFtyp = 1, int addIods = 1,
                          const char* majorBrand = nullptr, uint32_t minorVersion = 0,
                          const char* const* compatibleBrands = nullptr, uint32_t compatibleBrandsCount = 0);

// Movie time scale (ticks per second); 1000 until set.
bool MP4SetTimeScale(MP4FileHandle file, uint32_t timeScale);

// Adds an H.264 track; sampleLenFieldSizeMinusOne is 3 for 4-byte NAL length fields.
MP4TrackId MP4AddH264VideoTrack(MP4FileHandle file, uint32_t timeScale, MP4Duration sampleDuration,
                                uint16_t width, uint16_t height, uint8_t AVCProfileIndication,
                                uint8_t profileCompat, uint8_t AVCLevelIndication,
                                uint8_t sampleLenFieldSizeMinusOne);

// Visual profile-level indication of the iods box.
void MP4SetVideoProfileLevel(MP4FileHandle file, uint8_t value);

// Parameter sets (NAL units without start code) for the track's avcC; a set
// already present is not added twice.
void MP4AddH264SequenceParameterSet(MP4FileHandle file, MP4TrackId track, const uint8_t* sequence,
                                    uint16_t sequenceLen);
void MP4AddH264PictureParameterSet(MP4FileHandle file, MP4TrackId track, const uint8_t* picture,
                                   uint16_t pictureLen);

// Appends one sample to the file at once. MP4_INVALID_DURATION takes the track's
// sample duration. After a failed write the file takes no more samples; the
// samples written before it stay readable once the file is closed.
bool MP4WriteSample(MP4FileHandle file, MP4TrackId track, const uint8_t* bytes, uint32_t numBytes,
                    MP4Duration duration = MP4_INVALID_DURATION, MP4Duration renderingOffset = 0,
                    bool isSyncSample = true);

// Writes the movie box of a file being written and closes any handle. Returns
// false when the movie box could not be written.
bool MP4Close(MP4FileHandle file, uint32_t flags = 0);

// ---- Reading ----

// Opens and checks a file; MP4_INVALID_FILE_HANDLE when it cannot be read or is damaged.
MP4FileHandle MP4Read(const char* fileName);

// Tracks, optionally only those whose handler type (e.g. "vide") matches type
// without regard to case. subType is not used.
uint32_t MP4GetNumberOfTracks(MP4FileHandle file, const char* type = nullptr, uint8_t subType = 0);
MP4TrackId MP4FindTrackId(MP4FileHandle file, uint16_t index, const char* type = nullptr,
                          uint8_t subType = 0);

// Handler type ("vide", "soun", ...) or nullptr for an unknown track.
const char* MP4GetTrackType(MP4FileHandle file, MP4TrackId track);
// In track time-scale ticks.
MP4Duration MP4GetTrackDuration(MP4FileHandle file, MP4TrackId track);
uint32_t MP4GetTrackTimeScale(MP4FileHandle file, MP4TrackId track);
MP4SampleId MP4GetTrackNumberOfSamples(MP4FileHandle file, MP4TrackId track);
// Samples per second over the track's duration; 0 when it has none.
double MP4GetTrackVideoFrameRate(MP4FileHandle file, MP4TrackId track);

// The avcC parameter sets as arrays ended by a null pointer and a 0 size; free
// them with MP4FreeH264SeqPictHeaders. False for a track without avcC.
bool MP4GetTrackH264SeqPictHeaders(MP4FileHandle file, MP4TrackId track, uint8_t*** seqHeaders,
                                   uint32_t** seqHeaderSize, uint8_t*** pictHeaders,
                                   uint32_t** pictHeaderSize);
void MP4FreeH264SeqPictHeaders(uint8_t** seqHeaders, uint32_t* seqHeaderSize, uint8_t** pictHeaders,
                               uint32_t* pictHeaderSize);

// Reads sample `sample` (1-based). With *bytes null a buffer is allocated (free it
// with MP4Free); otherwise *numBytes is the buffer's capacity and a larger sample
// fails. On success *numBytes is the sample size; the optional outputs receive
// its decode time and duration (track ticks), rendering offset and sync flag.
bool MP4ReadSample(MP4FileHandle file, MP4TrackId track, MP4SampleId sample, uint8_t** bytes,
                   uint32_t* numBytes, MP4Timestamp* startTime = nullptr, MP4Duration* duration = nullptr,
                   MP4Duration* renderingOffset = nullptr, bool* isSyncSample = nullptr);

void MP4Free(void* p);
