// MP4 reader: finds the movie box among the top-level boxes, parses its tracks
// and expands their sample tables into one record per sample. Every size, count
// and offset is checked against its box and the file before use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <span>

#include "src/Media/mp4_file.h"
#include "src/Media/mp4_file_internal.h"

namespace {

// Bounded big-endian reader over a byte span; any read past the end clears ok.
struct Cursor {
  std::span<const uint8_t> data;
  size_t pos = 0;
  // Once any read or skip runs past the end, ok stays false and later reads return 0, so callers
  // can run a series of reads and check ok once at the end.
  bool ok = true;

  size_t left() const { return data.size() - pos; }
  // Compares n with left() rather than adding it to pos, so a huge count from a file cannot wrap
  // around; once ok is false every later need fails too.
  bool need(uint64_t n) {
    if (n > left()) ok = false;
    return ok;
  }
  // Reads n bytes most significant first, e.g. bytes 00 00 01 00 give 256; a short read returns 0
  // and leaves pos where it was.
  uint64_t be(size_t n) {
    if (!need(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | data[pos + i];
    pos += n;
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(be(1)); }
  uint16_t u16() { return static_cast<uint16_t>(be(2)); }
  uint32_t u32() { return static_cast<uint32_t>(be(4)); }
  uint64_t u64() { return be(8); }
  void skip(size_t n) {
    if (need(n)) pos += n;
  }
  // Returns a view into the same buffer, not a copy; an empty span when too few bytes remain.
  std::span<const uint8_t> take(size_t n) {
    if (!need(n)) return {};
    auto s = data.subspan(pos, n);
    pos += n;
    return s;
  }
  // Table of `count` entries of `entrySize` bytes; false when the box is too short.
  bool table(uint32_t count, size_t entrySize) { return need(static_cast<uint64_t>(count) * entrySize); }
};

// Box header: total size, type and header length. A size of 0 runs to `room`.
struct BoxHeader {
  uint64_t size = 0;
  char type[5] = {};
  uint32_t headerSize = 8;
};

bool parse_header(Cursor& c, uint64_t room, BoxHeader& h) {
  uint64_t size = c.u32();
  auto type = c.take(4);
  // The type is copied only when all four bytes were there, so a short header leaves h.type as it
  // was.
  if (c.ok) std::memcpy(h.type, type.data(), 4);
  h.headerSize = 8;
  // Size 1 means a 64-bit size follows the type, making a 16-byte header; size 0 means the box
  // fills the rest of room.
  if (size == 1) {
    size = c.u64();
    h.headerSize = 16;
  } else if (size == 0) {
    size = room;
  }
  h.size = size;
  // A size smaller than its own header or larger than room fails, e.g. a 32-bit size of 4, or 100
  // with only 50 bytes left.
  return c.ok && size >= h.headerSize && size <= room;
}

// Child boxes of a payload, one at a time.
struct BoxIter {
  Cursor c;
  bool failed = false;

  std::optional<std::pair<BoxHeader, Cursor>> next() {
    // Fewer than 8 bytes cannot hold a header: exactly 0 ends the list normally, while any other
    // leftover marks it damaged.
    if (failed || c.left() < 8) {
      failed = failed || c.left() != 0;
      return std::nullopt;
    }
    BoxHeader h;
    size_t start = c.pos;
    if (!parse_header(c, c.left(), h)) {
      failed = true;
      return std::nullopt;
    }
    // parse_header has already checked h.size against c.left(), so the body's subspan stays inside
    // the parent.
    Cursor body{c.data.subspan(c.pos, h.size - h.headerSize)};
    // Steps over the whole box from its start, whatever the length of its header.
    c.pos = start + h.size;
    return std::make_pair(h, body);
  }
};

bool is(const BoxHeader& h, const char* type) { return std::memcmp(h.type, type, 4) == 0; }

// Sample-table boxes of one track, kept as payloads until all are seen.
struct Tables {
  // stco holds either an stco or a co64 payload; wideOffsets tells which.
  std::optional<Cursor> stsd, stts, ctts, stss, stsc, stsz, stco;
  bool wideOffsets = false;
};

bool parse_avcc(Cursor c, Mp4Track& t) {
  c.u8();  // configuration version
  t.profile = c.u8();
  t.profileCompat = c.u8();
  t.level = c.u8();
  // Only the low two bits give the length size, e.g. 0xFF yields 3, meaning 4-byte NAL lengths.
  t.lengthSizeMinusOne = c.u8() & 3;
  auto read_sets = [&c](uint32_t count, std::vector<std::vector<uint8_t>>& out) {
    for (uint32_t i = 0; i < count && c.ok; ++i) {
      // Each set is a 16-bit length followed by that many bytes; a length past the box clears ok
      // and ends the loop.
      auto s = c.take(c.u16());
      if (c.ok) out.emplace_back(s.begin(), s.end());
    }
  };
  // The SPS count is the low five bits of its byte; the PPS count uses its whole byte.
  read_sets(c.u8() & 0x1F, t.sps);
  read_sets(c.u8(), t.pps);
  t.avc = c.ok;
  return c.ok;
}

// First sample entry: an avc1/avc3 entry gives the picture size and avcC.
bool parse_stsd(Cursor c, Mp4Track& t) {
  c.skip(4);
  // An empty stsd is accepted, leaving the track without picture size or avcC.
  if (c.u32() == 0 || !c.ok) return c.ok;
  BoxIter entries{c};
  auto entry = entries.next();
  if (!entry) return false;
  auto& [h, body] = *entry;
  // Other sample entries, e.g. audio ones, are accepted without being read.
  if (!is(h, "avc1") && !is(h, "avc3")) return true;
  // Skips the generic sample-entry fields and the visual fields before width.
  body.skip(24);
  t.width = body.u16();
  t.height = body.u16();
  // Skips the visual fields after height so the cursor lands on the entry's child boxes.
  body.skip(50);
  if (!body.ok) return false;
  BoxIter children{body};
  while (auto child = children.next())
    if (is(child->first, "avcC") && !parse_avcc(child->second, t)) return false;
  return !children.failed;
}

// Fills one field of every sample from a (count, value) run table whose counts
// must add up to the sample count.
template <typename Value>
bool expand_runs(Cursor c, std::vector<Mp4Sample>& samples, Value Mp4Sample::*field) {
  c.skip(4);
  uint32_t entries = c.u32();
  // Each entry is a 32-bit count and a 32-bit value; the whole table must fit in the box before
  // the loop starts.
  if (!c.table(entries, 8)) return false;
  size_t i = 0;
  for (uint32_t e = 0; e < entries; ++e) {
    uint32_t count = c.u32();
    // For ctts the cast to int32_t turns 0xFFFFFFFF into -1.
    auto value = static_cast<Value>(c.u32());
    // Written as a subtraction so a huge count cannot overflow i; e.g. 10 samples with i at 8 and
    // a count of 3 fail.
    if (count > samples.size() - i) return false;
    for (uint32_t k = 0; k < count; ++k) samples[i++].*field = value;
  }
  return i == samples.size();
}

bool parse_sizes(Cursor c, uint64_t fileSize, std::vector<Mp4Sample>& samples) {
  c.skip(4);
  uint32_t fixed = c.u32();
  uint32_t count = c.u32();
  // The cap bounds how many records a damaged count can make the reader allocate.
  if (!c.ok || count > MP4_MAX_SAMPLES) return false;
  // A per-sample table must fit in the box; a single fixed size must fit count times in the file,
  // e.g. fixed 1000 with count 5000 needs at least 5,000,000 bytes.
  if (fixed == 0 ? !c.table(count, 4) : static_cast<uint64_t>(fixed) * count > fileSize) return false;
  samples.resize(count);
  for (auto& s : samples) s.size = fixed != 0 ? fixed : c.u32();
  return c.ok;
}

bool parse_sync(std::optional<Cursor> stss, std::vector<Mp4Sample>& samples) {
  if (!stss) {  // no table: every sample is a sync sample
    for (auto& s : samples) s.sync = true;
    return true;
  }
  Cursor c = *stss;
  c.skip(4);
  uint32_t entries = c.u32();
  if (!c.table(entries, 4)) return false;
  for (uint32_t e = 0; e < entries; ++e) {
    uint32_t n = c.u32();
    // Sample numbers are 1-based; 0 or one past the count fails.
    if (n == 0 || n > samples.size()) return false;
    samples[n - 1].sync = true;
  }
  return true;
}

// Places the samples in the file from the chunk offsets and the sample-to-chunk table.
bool place_samples(const Tables& tables, uint64_t fileSize, std::vector<Mp4Sample>& samples) {
  // build_samples has already checked that stco and stsc are present.
  Cursor co = *tables.stco;
  co.skip(4);
  uint32_t chunks = co.u32();
  size_t offsetSize = tables.wideOffsets ? 8 : 4;
  if (!co.table(chunks, offsetSize)) return false;
  Cursor sc = *tables.stsc;
  sc.skip(4);
  uint32_t entries = sc.u32();
  if (!sc.table(entries, 12)) return false;

  // next indexes the samples from 0; chunk is the next chunk expected, counted from 1.
  size_t next = 0;
  uint32_t chunk = 1;
  for (uint32_t e = 0; e < entries; ++e) {
    uint32_t first = sc.u32();
    uint32_t perChunk = sc.u32();
    sc.skip(4);
    // Reading from a copy leaves sc on the next entry; e.g. entries starting at chunks 1 and 4
    // make this run chunks 1 to 3.
    uint32_t last = chunks;  // this run ends where the next begins
    if (e + 1 < entries) {
      Cursor peek = sc;
      last = peek.u32() - 1;
    }
    // Runs must start where the previous one ended, hold at least one sample per chunk and stay
    // within the offset table.
    if (first != chunk || perChunk == 0 || last < first || last > chunks) return false;
    for (; chunk <= last; ++chunk) {
      uint64_t offset = co.be(offsetSize);
      if (perChunk > samples.size() - next) return false;
      for (uint32_t k = 0; k < perChunk; ++k) {
        Mp4Sample& s = samples[next++];
        // Each sample must lie wholly inside the file; the subtraction avoids overflowing offset +
        // size.
        if (offset > fileSize || s.size > fileSize - offset) return false;
        s.offset = offset;
        // Samples of one chunk follow each other without gaps.
        offset += s.size;
      }
    }
  }
  // Every chunk and every sample must be used exactly.
  return chunk == chunks + 1 && next == samples.size();
}

bool build_samples(const Tables& tables, uint64_t fileSize, Mp4Track& t) {
  if (!tables.stsd || !tables.stts || !tables.stsc || !tables.stsz || !tables.stco) return false;
  // stsz goes first because it sizes the sample vector that the other tables then fill.
  if (!parse_stsd(*tables.stsd, t) || !parse_sizes(*tables.stsz, fileSize, t.samples) ||
      !expand_runs(*tables.stts, t.samples, &Mp4Sample::duration) ||
      (tables.ctts && !expand_runs(*tables.ctts, t.samples, &Mp4Sample::renderOffset)) ||
      !parse_sync(tables.stss, t.samples) || !place_samples(tables, fileSize, t.samples))
    return false;
  // Decode times are running sums of durations, e.g. 3600, 3600, 3600 give times 0, 3600, 7200.
  uint64_t time = 0;
  for (auto& s : t.samples) {
    s.time = time;
    time += s.duration;
  }
  return true;
}

bool parse_stbl(Cursor c, Tables& tables) {
  BoxIter it{c};
  while (auto box = it.next()) {
    auto& [h, body] = *box;
    std::optional<Cursor>* slot = is(h, "stsd")   ? &tables.stsd
                                  : is(h, "stts") ? &tables.stts
                                  : is(h, "ctts") ? &tables.ctts
                                  : is(h, "stss") ? &tables.stss
                                  : is(h, "stsc") ? &tables.stsc
                                  : is(h, "stsz") ? &tables.stsz
                                  : is(h, "stco") || is(h, "co64") ? &tables.stco
                                                                    : nullptr;
    // Unknown boxes are skipped.
    if (slot == nullptr) continue;
    // stco and co64 share one slot, so a track with both fails here too.
    if (*slot) return false;  // a table given twice
    *slot = body;
    if (is(h, "co64")) tables.wideOffsets = true;
  }
  return !it.failed;
}

// Parses a container whose children this reader needs, handing each to `f`.
template <typename F>
bool each_child(Cursor c, F&& f) {
  BoxIter it{c};
  // A callback returning false stops the walk and fails the container.
  while (auto box = it.next())
    if (!f(box->first, box->second)) return false;
  return !it.failed;
}

bool parse_mdhd(Cursor c, Mp4Track& t) {
  uint8_t version = c.u8();
  c.skip(3);
  // Version 1 stores 64-bit creation and modification times, version 0 32-bit ones.
  c.skip(version == 1 ? 16 : 8);
  t.timeScale = c.u32();
  t.duration = version == 1 ? c.u64() : c.u32();
  return c.ok && t.timeScale != 0;
}

bool parse_trak(Cursor c, uint64_t fileSize, Mp4Track& t) {
  Tables tables;
  bool ok = each_child(c, [&](const BoxHeader& h, Cursor body) {
    if (is(h, "tkhd")) {
      uint8_t version = body.u8();
      // The track id follows version, flags and the creation and modification times, whose width
      // depends on the version.
      body.skip(3 + (version == 1 ? 16 : 8));
      t.id = body.u32();
      return body.ok;
    }
    if (!is(h, "mdia")) return true;
    return each_child(body, [&](const BoxHeader& h2, Cursor b2) {
      if (is(h2, "mdhd")) return parse_mdhd(b2, t);
      if (is(h2, "hdlr")) {
        // Skips version, flags and the predefined field before the handler type.
        b2.skip(8);
        auto type = b2.take(4);
        if (b2.ok) std::memcpy(t.type, type.data(), 4);
        return b2.ok;
      }
      if (!is(h2, "minf")) return true;
      return each_child(b2, [&](const BoxHeader& h3, Cursor b3) {
        return !is(h3, "stbl") || parse_stbl(b3, tables);
      });
    });
  });
  // A track needs an id from tkhd, a time scale from mdhd and a type from hdlr before its samples
  // are built.
  return ok && t.id != MP4_INVALID_TRACK_ID && t.timeScale != 0 && t.type[0] != '\0' &&
         build_samples(tables, fileSize, t);
}

bool parse_moov(Cursor c, Mp4File& f) {
  bool sawMvhd = false;
  bool ok = each_child(c, [&](const BoxHeader& h, Cursor body) {
    if (is(h, "mvhd")) {
      uint8_t version = body.u8();
      body.skip(3 + (version == 1 ? 16 : 8));
      f.timeScale = body.u32();
      sawMvhd = body.ok;
      return body.ok;
    }
    if (!is(h, "trak")) return true;
    // Caps how many tracks a file can make the reader keep.
    if (f.tracks.size() >= MP4_MAX_TRACKS) return false;
    Mp4Track t;
    // Two tracks with one id fail the whole file.
    if (!parse_trak(body, f.end, t) || mp4_find_track(&f, t.id) != nullptr) return false;
    f.tracks.push_back(std::move(t));
    return true;
  });
  // A movie box without mvhd is rejected.
  return ok && sawMvhd;
}

// Walks the top-level boxes (each must lie inside the file) and loads the movie box.
bool load_moov(const Mp4File& f, std::vector<uint8_t>& moov) {
  uint64_t offset = 0;
  bool found = false;
  while (offset < f.end) {
    uint8_t raw[16] = {};
    uint64_t room = f.end - offset;
    // 16 bytes hold a 64-bit header; near the end of the file fewer are read, and parse_header
    // fails if they are too few.
    size_t got = room < sizeof raw ? static_cast<size_t>(room) : sizeof raw;
    if (!mp4_pread_all(f.fd, raw, got, offset)) return false;
    Cursor c{std::span<const uint8_t>(raw, got)};
    BoxHeader h;
    // room is the rest of the file, so every top-level box must end inside it; a size-0 box runs
    // to the end.
    if (!parse_header(c, room, h)) return false;
    if (is(h, "moov")) {
      uint64_t payload = h.size - h.headerSize;
      // A second movie box or one over MP4_MAX_MOOV_SIZE fails.
      if (found || payload > MP4_MAX_MOOV_SIZE) return false;
      moov.resize(payload);
      if (!mp4_pread_all(f.fd, moov.data(), payload, offset + h.headerSize)) return false;
      found = true;
    }
    // parse_header guarantees at least 8 bytes, so the offset always advances and the loop ends.
    offset += h.size;
  }
  return found;
}

}  // namespace

MP4FileHandle MP4Read(const char* fileName) {
  if (fileName == nullptr) return MP4_INVALID_FILE_HANDLE;
  int fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MP4_INVALID_FILE_HANDLE;
  auto* f = new Mp4File;
  f->fd = fd;
  struct stat st {};
  // Only regular files are read; their size bounds every offset.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  f->end = ok ? static_cast<uint64_t>(st.st_size) : 0;
  std::vector<uint8_t> moov;
  // moov is freed on return; the tracks keep their own copies of parameter sets and sample
  // records.
  if (!ok || !load_moov(*f, moov) || !parse_moov(Cursor{moov}, *f)) {
    // MP4Close releases the partly filled handle.
    MP4Close(f);
    return MP4_INVALID_FILE_HANDLE;
  }
  return f;
}
