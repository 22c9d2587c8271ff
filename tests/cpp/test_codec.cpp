// Frame block decoding: the two codecs on crafted blocks, every damage
// message, and the reader staying usable after each failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <functional>

#include "bundle_fixture.hpp"
#include "codec.hpp"
#include "reader.hpp"

namespace {

using testing_bundle::put_u32;
using testing_bundle::TempBundle;
using Bytes = std::vector<uint8_t>;
using types::Peak;

// Plain comparable copy of a decoded peak, so EXPECT_EQ can compare whole peak lists with the
// defaulted == and print any mismatch through the operator below.
struct P {
  uint32_t scan, tof, intensity;
  bool operator==(const P&) const = default;
};
std::ostream& operator<<(std::ostream& os, const P& p) {
  return os << "(" << p.scan << ", " << p.tof << ", " << p.intensity << ")";
}
// Keeps only scan, tof and intensity from each Peak, in decode order, so comparisons ignore every
// other field a Peak carries.
std::vector<P> plain(const std::vector<Peak>& peaks) {
  std::vector<P> out;
  for (const auto& p : peaks) out.push_back({p.scan, p.tof, p.intensity});
  return out;
}

// Each signed word goes through put_u32 after a cast to unsigned, so a negative word keeps its
// two's-complement bit pattern in the stream.
Bytes word_bytes(const std::vector<int32_t>& words) {
  Bytes out;
  for (int32_t w : words) put_u32(out, static_cast<uint32_t>(w));
  return out;
}

// An LZF stream of literal runs only.
Bytes lzf_literal(const Bytes& data) {
  // Splits the data into runs of at most 32 bytes, each preceded by a control byte of length minus
  // one (0..31). Example: 40 bytes become control 31 plus 32 bytes, then control 7 plus 8 bytes,
  // 42 bytes in all. Empty data gives an empty stream.
  Bytes out;
  for (size_t i = 0; i < data.size(); i += 32) {
    size_t n = std::min<size_t>(32, data.size() - i);
    out.push_back(static_cast<uint8_t>(n - 1));
    out.insert(out.end(), data.begin() + i, data.begin() + i + n);
  }
  return out;
}

// The 8-byte block header shared by both block types: block size, then scan count.
Bytes header(uint32_t block_size, uint32_t scan_count) {
  Bytes out;
  put_u32(out, block_size);
  put_u32(out, scan_count);
  return out;
}

// A type-1 block from raw per-scan streams.
Bytes type1_block(const std::vector<Bytes>& streams) {
  // The offset table has S+1 entries measured from the block start. Payload begins after the
  // 8-byte header and the 4·(S+1)-byte table, hence 12 + 4·S. Each later entry is the running end
  // of a scan's stream. Example: streams of 5 and 3 bytes give table {20, 25, 28} and block size 8
  // + 12 + 8 = 28, so the last entry equals the block size.
  const uint32_t s = static_cast<uint32_t>(streams.size());
  uint32_t pos = 12 + 4 * s;
  Bytes table;
  put_u32(table, pos);
  Bytes payload;
  for (const auto& st : streams) {
    pos += static_cast<uint32_t>(st.size());
    put_u32(table, pos);
    payload.insert(payload.end(), st.begin(), st.end());
  }
  Bytes out = header(static_cast<uint32_t>(8 + table.size() + payload.size()), s);
  out.insert(out.end(), table.begin(), table.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes type1_words(const std::vector<std::vector<int32_t>>& scans) {
  std::vector<Bytes> streams;
  // An empty scan gets an empty stream, which makes two neighbouring table entries equal.
  for (const auto& w : scans) streams.push_back(w.empty() ? Bytes{} : lzf_literal(word_bytes(w)));
  return type1_block(streams);
}

// Byte-plane layout: plane p holds byte p of every word, lowest byte first. Example: words
// {0x01020304, 0x05060708} become 04 08 03 07 02 06 01 05.
Bytes planes(const std::vector<uint32_t>& words) {
  const size_t n = words.size();
  Bytes out(4 * n);
  for (size_t i = 0; i < n; ++i)
    for (size_t p = 0; p < 4; ++p) out[p * n + i] = static_cast<uint8_t>(words[i] >> (8 * p));
  return out;
}

Bytes zstd(const Bytes& data) {
  // ZSTD_compressBound gives a buffer that fits any output, so compression at level 1 cannot run
  // out of room; the buffer is then cut to the real length.
  Bytes out(ZSTD_compressBound(data.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A type-2 block is just the header (block size counting those 8 bytes) followed by the compressed
// payload, with no offset table.
Bytes type2_block(uint32_t scan_count, const Bytes& payload) {
  Bytes out = header(static_cast<uint32_t>(8 + payload.size()), scan_count);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// tims_id serves as the byte offset of the block in the bin file, as the past-the-end messages
// show. The default id 7 is why every expected message starts with "corrupt frame 7".
types::Frame frame_at(uint64_t tims_id, uint32_t num_scans, uint32_t num_peaks, uint32_t id = 7) {
  types::Frame f;
  f.id = id;
  f.tims_id = tims_id;
  f.num_scans = num_scans;
  f.num_peaks = num_peaks;
  return f;
}

reader::Reader open(const TempBundle& b) {
  auto r = reader::Reader::open(b.path());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return std::move(*r);
}

// ---------------------------------------------------------------- codecs

TEST(Lzf, OverlappingReferenceRepeatsAndCopiesAreExact) {
  // One literal byte, then a reference of length code 5 and distance 0.
  codec::ByteBuffer out;
  // Control 0x00 is a one-byte literal 'a'. 0xA0 has length code 5 in its top three bits, so 5 + 2
  // = 7 bytes are copied from distance 0 (one byte back), giving eight 'a' in total.
  const Bytes run = {0x00, 'a', 0xA0, 0x00};
  ASSERT_EQ(codec::lzf_decompress(run, out), nullptr);
  EXPECT_EQ(std::string(out.data(), out.data() + out.size()), "aaaaaaaa");

  // A long reference (with a length byte) at distance 1 repeats a
  // two-byte pattern.
  codec::ByteBuffer out2;
  // 0x01 is a two-byte literal "xy". 0xE0 carries length code 7, so a length byte follows: 7 + 5 +
  // 2 = 14 bytes are copied from distance 1 (two bytes back), giving 16 characters.
  const Bytes pattern = {0x01, 'x', 'y', 0xE0, 0x05, 0x01};
  ASSERT_EQ(codec::lzf_decompress(pattern, out2), nullptr);
  EXPECT_EQ(std::string(out2.data(), out2.data() + out2.size()), "xyxyxyxyxyxyxyxy");
}

TEST(Lzf, ReferenceLongerThanDistanceMatchesByteAtATimeSemantics) {
  // Compare against a plain byte loop for every distance/length pair.
  for (int d = 0; d < 40; ++d) {
    for (int len_code = 1; len_code < 7; ++len_code) {
      Bytes lit(32);
      for (size_t i = 0; i < lit.size(); ++i) lit[i] = static_cast<uint8_t>(i * 7 + 1);
      // Control 31 announces a 32-byte literal run, which fills the output before the reference is
      // applied.
      Bytes in = {31};
      in.insert(in.end(), lit.begin(), lit.end());
      // The reference looks back d + 1 bytes. With only 32 literal bytes written, distances of 32
      // and more would reach before the output start, so those pairs are not built.
      if (d >= 32) continue;
      // A short reference: length code in the top three bits, zero high distance bits, then the
      // low distance byte.
      in.push_back(static_cast<uint8_t>(len_code << 5));
      in.push_back(static_cast<uint8_t>(d));
      std::vector<uint8_t> want(lit);
      // The expected output is built one byte at a time from the growing buffer. When the length
      // exceeds d + 1, the copy repeats bytes it has just written. Example: d = 0 and code 6
      // append the last literal eight more times.
      for (int i = 0; i < len_code + 2; ++i) want.push_back(want[want.size() - d - 1]);
      codec::ByteBuffer out;
      ASSERT_EQ(codec::lzf_decompress(in, out), nullptr);
      EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), want) << d << " " << len_code;
    }
  }
}

// Each peak's tof is the previous peak's tof plus a step, starting from a previous value of -1
// modulo 2^32. The step is 1 unless negative words come first, in which case it is the sum of
// their magnitudes. Example: -5 sets tof 4, then 10 at 4 and 20 at 5, then -3 moves to 8 for 7. A
// gap of -1 equals the normal step, and a gap with no following peak emits nothing.
TEST(Codec1, WordRules) {
  struct Case {
    std::vector<int32_t> words;
    std::vector<P> want;
  };
  const std::vector<Case> cases = {
      {{5, 7}, {{0, 0, 5}, {0, 1, 7}}},
      {{-5, 10, 20, -3, 7}, {{0, 4, 10}, {0, 5, 20}, {0, 8, 7}}},
      {{-2, -3, 9}, {{0, 4, 9}}},                          // two gap words add up
      {{0, -1, 0}, {{0, 0, 0}, {0, 1, 0}}},                // zero intensities are peaks
      {{INT32_MIN, INT32_MIN, 1}, {{0, 0xFFFFFFFFu, 1}}},  // wraps modulo 2^32
      {{-1}, {}},                                          // a gap alone emits nothing
  };
  for (const auto& c : cases) {
    Bytes stream = lzf_literal(word_bytes(c.words));
    std::vector<uint32_t> offsets = {0, static_cast<uint32_t>(stream.size())};
    // Two offsets frame exactly one scan covering the whole stream.
    auto got = codec::decode_codec1(stream, offsets, 0, 1);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(plain(*got), c.want);
  }
}

TEST(Codec1, EmptyScansAreSkippedAndIndicesFollowPositions) {
  Bytes s0 = lzf_literal(word_bytes({1}));
  Bytes s2 = lzf_literal(word_bytes({-4, 2}));
  Bytes payload = s0;
  payload.insert(payload.end(), s2.begin(), s2.end());
  const uint32_t a = static_cast<uint32_t>(s0.size());
  const uint32_t b = static_cast<uint32_t>(payload.size());
  // Offsets {0, a, a, b} make three scans, with scan 1 empty. The scan number comes from the
  // position in the table, and tof restarts per scan: scan 2 reads -4 then 2, so tof is -1 + 4 =
  // 3.
  auto got = codec::decode_codec1(payload, std::vector<uint32_t>{0, a, a, b}, 2, 0);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(plain(*got), (std::vector<P>{{0, 0, 1}, {2, 3, 2}}));
  // Fewer than two offsets: nothing to decode.
  auto none = codec::decode_codec1(payload, std::vector<uint32_t>{0}, 2, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Codec1, HugeCountsDoNotDriveAllocations) {
  // A row claiming four billion peaks and a metadata hint of four billion
  // per scan: the tiny payload bounds both buffers.
  Bytes stream = lzf_literal(word_bytes({3}));
  // The stream is 5 bytes (one control byte plus one word), and the offset pair matches that
  // exactly.
  auto got = codec::decode_codec1(stream, std::vector<uint32_t>{0, 5}, 0xFFFFFFFFu, 0xFFFFFFFFu);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(plain(*got), (std::vector<P>{{0, 0, 3}}));
}

// Inner type-2 word order: word 0 first, then one count word per scan except the last, then a
// delta and intensity for every peak.
std::vector<uint32_t> type2_words(uint32_t word0, std::vector<uint32_t> counts,
                                  std::vector<std::pair<uint32_t, uint32_t>> pairs) {
  std::vector<uint32_t> w = {word0};
  w.insert(w.end(), counts.begin(), counts.end());
  for (auto [d, i] : pairs) {
    w.push_back(d);
    w.push_back(i);
  }
  return w;
}

TEST(Codec2, ScanSplitsAndDeltas) {
  struct Case {
    uint32_t scans;
    std::vector<uint32_t> words;  // without byte planes
    uint32_t peaks;
    std::vector<P> want;
  };
  // Count word c gives c >> 1 peaks to its scan, word 0 is never read, and the last scan takes
  // whatever peaks remain. tof restarts at -1 for each scan and adds each delta modulo 2^32.
  // Example: in the S = 3 case, deltas 5 and 2 give 4 and 6, and scan 1's delta 7 gives 6 again.
  const std::vector<Case> cases = {
      // S = 1: every peak belongs to scan 0; deltas 1, 1, 3 give 0, 1, 4.
      {1,
       type2_words(99, {}, {{1, 10}, {1, 11}, {3, 12}}),
       3,
       {{0, 0, 10}, {0, 1, 11}, {0, 4, 12}}},
      // S = 3, count words 4 and 2 (the second odd: 2 >> 1 = 1... as 3).
      {3,
       type2_words(0xDEADBEEF, {4, 3}, {{5, 1}, {2, 2}, {7, 3}, {1, 4}, {1, 5}}),
       5,
       {{0, 4, 1}, {0, 6, 2}, {1, 6, 3}, {2, 0, 4}, {2, 1, 5}}},
      // Deltas wrap modulo 2^32.
      {2,
       type2_words(0, {2}, {{0, 1}, {0xFFFFFFFFu, 2}}),
       2,
       {{0, 0xFFFFFFFFu, 1}, {1, 0xFFFFFFFEu, 2}}},
      // S = 0: the last scan is 0 and takes all peaks.
      {0, type2_words(0, {}, {{1, 8}}), 1, {{0, 0, 8}}},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> w = c.words;
    // The inner size checked is 4·(S + 2·P) bytes, so with S = 0 there is room for no word 0 at
    // all.
    if (c.scans == 0) w.erase(w.begin());  // no word 0 without scans
    auto got = codec::decode_codec2(planes(w), c.scans, c.peaks);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(plain(*got), c.want);
  }
}

TEST(Codec2, Messages) {
  // Twelve bytes against 4·(2 + 2·1) = 16 expected; the size check comes before any word is read.
  auto wrong = codec::decode_codec2(Bytes(12), 2, 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "inner buffer is 12 bytes, expected 16 for 2 scans and 1 peaks");
  // Counts 2, 3 (odd: 1), 4 against P = 3: scan 2 is the first to overrun.
  auto over =
      codec::decode_codec2(planes(type2_words(0, {2, 3, 4}, {{1, 1}, {1, 1}, {1, 1}})), 4, 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "scan 2 header claims 2 peaks, which runs past the 3-peak stream");
}

// ------------------------------------------------- decode_peaks damage table

struct Damage {
  // The name makes the test name unique; codec is written into the bundle and selects the block
  // type.
  const char* name;
  uint32_t codec;
  // Builds the bad bytes that go after the good block; fills in the frame
  // (tims_id relative to where the bad bytes start).
  std::function<Bytes(types::Frame&)> make;
  // Expected message given where the bad bytes start and the file length.
  std::function<std::string(uint64_t base, uint64_t len)> message;
};

// Frame id 7 comes from frame_at's default.
std::string prefix(const std::string& m) { return "corrupt frame 7: " + m; }
std::string n(uint64_t v) { return std::to_string(v); }

// Both block types encode the same peaks, so one expected list serves either codec. Type 1: scan 0
// reads 5, -2, 6 to give tof 0 and 2, scan 1 is empty, and scan 2 reads 1. Type 2: count words 4
// and 0 give scan 0 two peaks and scan 1 none, so scan 2 takes the last peak.
Bytes good_block(uint32_t codec) {
  if (codec == 1) return type1_words({{5, -2, 6}, {}, {1}});
  return type2_block(3, zstd(planes(type2_words(0, {4, 0}, {{1, 5}, {2, 6}, {1, 1}}))));
}
const std::vector<P> kGoodPeaks1 = {{0, 0, 5}, {0, 2, 6}, {2, 0, 1}};
const std::vector<P> kGoodPeaks2 = {{0, 0, 5}, {0, 2, 6}, {2, 0, 1}};

std::vector<Damage> damage_cases() {
  std::vector<Damage> cases;
  for (uint32_t codec : {1u, 2u}) {
    cases.push_back({"past_end", codec,
                     [](types::Frame& f) {
                       f = frame_at(4, 0, 0);
                       // Appended after the good block, the eleven bytes place the header's end
                       // one byte past the file.
                       return Bytes(11, 0);  // header at base + 4 needs 8, only 7 remain
                     },
                     [](uint64_t base, uint64_t len) {
                       return prefix("frame block at offset " + n(base + 4) +
                                     " is past the end of analysis.tdf_bin (file_len " + n(len) +
                                     "); the file is truncated or empty");
                     }});
    cases.push_back(
        {"scan_count", codec,
         [](types::Frame& f) {
           // The header's scan count is compared with the row's NumScans before anything else in
           // the block is used.
           f = frame_at(0, 4, 1);
           return header(8, 3);
         },
         [](uint64_t, uint64_t) { return prefix("header scan_count 3 != Frames.NumScans 4"); }});
    cases.push_back({"no_payload", codec,
                     [](types::Frame& f) {
                       f = frame_at(0, 2, 5);
                       // Block size 8 covers only the header. An empty frame passes this point
                       // (see EmptyFramesAndTheType1Shortcut), but five claimed peaks do not.
                       return header(8, 2);
                     },
                     [](uint64_t, uint64_t) {
                       return prefix("block size 8 has no payload but Frames.NumPeaks is 5");
                     }});
  }
  // Type 1.
  cases.push_back(
      {"bin_size_short", 1,
       [](types::Frame& f) {
         f = frame_at(0, 3, 1);
         // For type 1 the payload starts at 8 + 4·(S + 1) = 24 when S = 3, so a block size of 23
         // cannot hold the offset table.
         return header(23, 3);
       },
       [](uint64_t, uint64_t) { return prefix("bin_size 23 < compression_offset 24"); }});
  cases.push_back({"table_past_end", 1,
                   [](types::Frame& f) {
                     f = frame_at(0, 3, 1);
                     // The block size of 100 passes the table-size check, but the file ends 4
                     // bytes after the table start at base + 8, while 16 bytes are needed.
                     Bytes b = header(100, 3);
                     put_u32(b, 24);  // three of the four entries are missing
                     return b;
                   },
                   [](uint64_t base, uint64_t len) {
                     return prefix("scan offset table (scan_count 3) at offset " + n(base + 8) +
                                   " exceeds remaining file size (file_len " + n(len) + ")");
                   }});
  cases.push_back(
      {"offset_in_header", 1,
       [](types::Frame& f) {
         f = frame_at(0, 2, 1);
         Bytes b = header(30, 2);
         // Header size for S = 2 is 8 + 4·3 = 20. Entries equal to 20 pass; entry 2 at 19 is the
         // first that points inside the header.
         for (uint32_t e : {20u, 20u, 19u}) put_u32(b, e);
         b.resize(30);
         return b;
       },
       [](uint64_t, uint64_t) { return prefix("scan offset 2 = 19 < header size 20"); }});
  cases.push_back({"payload_past_end", 1,
                   [](types::Frame& f) {
                     f = frame_at(0, 1, 1);
                     // The table (16, 18) is in the file, but the payload from base + 16 up to the
                     // block size of 40 would run past the 30 appended bytes.
                     Bytes b = header(40, 1);
                     for (uint32_t e : {16u, 18u}) put_u32(b, e);
                     b.resize(30);
                     return b;
                   },
                   [](uint64_t base, uint64_t len) {
                     return prefix("compressed payload (bin_size 40) at offset " + n(base + 16) +
                                   " exceeds remaining file size (file_len " + n(len) + ")");
                   }});
  struct Slice {
    const char* name;
    uint32_t start, end;
  };
  // Offsets relative to the 6-byte payload.
  for (Slice s : {Slice{"slice_beyond", 3, 7}, Slice{"slice_reversed", 5, 4}}) {
    cases.push_back({s.name, 1,
                     [s](types::Frame& f) {
                       f = frame_at(0, 1, 1);
                       // Block size 22 minus the 16-byte header and table leaves a 6-byte payload.
                       // The slice offsets are reported relative to it, minus 16.
                       Bytes b = header(22, 1);
                       put_u32(b, s.start + 16);
                       put_u32(b, s.end + 16);
                       put_u32(b, 0);  // payload: 6 bytes
                       b.resize(22);
                       return b;
                     },
                     [s](uint64_t, uint64_t) {
                       return prefix("scan 0 offsets [" + n(s.start) + ".." + n(s.end) +
                                     ") out of compressed slice (len=6)");
                     }});
  }
  struct Lzf {
    const char* name;
    Bytes stream;
    const char* message;
  };
  // Traces: 0x04 asks for 5 literal bytes but 2 follow. 0xE0 needs a length byte that is missing.
  // 0x20 needs a low distance byte that is missing. Distance 1 reaches 2 bytes back with only 1
  // written. 0x02 is a valid 3-byte literal whose output is not whole 32-bit words.
  for (const Lzf& z :
       {Lzf{"lzf_literal", {0x04, 1, 2}, "literal run overruns input"},
        Lzf{"lzf_len_byte", {0x00, 1, 0xE0}, "ref length byte missing"},
        Lzf{"lzf_low_byte", {0x00, 1, 0x20}, "ref low byte missing"},
        Lzf{"lzf_distance", {0x00, 1, 0x20, 0x01}, "ref distance precedes output start"},
        Lzf{"lzf_not_words", {0x02, 1, 2, 3}, nullptr}}) {
    cases.push_back({z.name, 1,
                     [z](types::Frame& f) {
                       f = frame_at(0, 2, 1);
                       // Scan 0 is fine, scan 1 carries the damage.
                       return type1_block({lzf_literal(word_bytes({1})), z.stream});
                     },
                     [z](uint64_t, uint64_t) {
                       return prefix(
                           z.message
                               ? std::string("scan 1: lzf: ") + z.message
                               : std::string("scan 1: decompressed size 3 not a multiple of 4"));
                     }});
  }
  cases.push_back(
      {"count_mismatch", 1,
       [](types::Frame& f) {
         f = frame_at(0, 1, 3);
         // The two words decode to two peaks, and the total is checked against NumPeaks only after
         // every scan has been decoded.
         return type1_words({{1, 2}});
       },
       [](uint64_t, uint64_t) { return prefix("decoded 2 peaks but Frames.NumPeaks is 3"); }});
  // Type 2.
  cases.push_back({"payload_past_end2", 2,
                   [](types::Frame& f) {
                     f = frame_at(0, 1, 1);
                     // The block claims 12 payload bytes after the header at base + 8, but only 11
                     // follow before the file ends.
                     Bytes b = header(20, 1);
                     b.resize(19);
                     return b;
                   },
                   [](uint64_t base, uint64_t len) {
                     return prefix("block payload (block_size 20) at offset " + n(base + 8) +
                                   " exceeds remaining file size (file_len " + n(len) + ")");
                   }});
  cases.push_back(
      {"short_output", 2,
       [](types::Frame& f) {
         // Three words are 12 bytes, while S = 1 and P = 2 need 4·(1 + 2·2) = 20.
         f = frame_at(0, 1, 2);  // E = 20
         return type2_block(1, zstd(planes({0, 1, 1})));
       },
       [](uint64_t, uint64_t) { return prefix("decompressed 12 bytes, expected 20"); }});
  cases.push_back({"header_claims", 2,
                   [](types::Frame& f) {
                     f = frame_at(0, 3, 2);
                     // The size is right, 4·(3 + 2·2) = 28 bytes, but count words 2 and 4 give 1
                     // and 2 peaks. The running total reaches 3 at scan 1, past the 2 peaks
                     // available.
                     return type2_block(3, zstd(planes(type2_words(0, {2, 4}, {{1, 1}, {1, 1}}))));
                   },
                   [](uint64_t, uint64_t) {
                     return prefix(
                         "scan 1 header claims 2 peaks, which runs past the 2-peak stream");
                   }});
  // Zstd failures carry the library's own name, the same one a buffer of
  // the full expected size gets.
  struct Zstd {
    const char* name;
    uint32_t peaks;  // E = 8 * peaks + 4
    Bytes payload;
  };
  // A valid frame holding 16 bytes: with 1 peak it overflows the 12-byte target, and with 1000
  // peaks it is used cut short or with junk after it.
  const Bytes frame16 = zstd(planes({0, 1, 1, 1}));
  Bytes truncated(frame16.begin(), frame16.end() - 2);
  // A frame that declares 4 bytes of content but holds a 12-byte raw block.
  Bytes understated = {0x28, 0xb5, 0x2f, 0xfd, 0x20, 0x04, 0x61, 0x00, 0x00};
  understated.insert(understated.end(), 12, 0x01);
  Bytes trailing = frame16;
  trailing.insert(trailing.end(), {9, 9, 9, 9, 9, 9, 9});
  for (const Zstd& z :
       {Zstd{"zstd_oversize", 1, frame16}, Zstd{"zstd_garbage", 1, {1, 2, 3, 4, 5, 6, 7, 8}},
        Zstd{"zstd_garbage_long", 1, Bytes(40, 0x5A)}, Zstd{"zstd_truncated", 1000, truncated},
        Zstd{"zstd_trailing", 1000, trailing}, Zstd{"zstd_understated", 1, understated}}) {
    cases.push_back({z.name, 2,
                     [z](types::Frame& f) {
                       f = frame_at(0, 1, z.peaks);
                       return type2_block(1, z.payload);
                     },
                     [z](uint64_t, uint64_t) {
                       // The expected text comes from running the library itself into a buffer of
                       // exactly E bytes. EXPECT_TRUE checks that this input really fails, so the
                       // case cannot silently turn into a success.
                       const size_t e = 8 * size_t{z.peaks} + 4;
                       Bytes out(e);
                       size_t r =
                           ZSTD_decompress(out.data(), e, z.payload.data(), z.payload.size());
                       EXPECT_TRUE(ZSTD_isError(r)) << z.name;
                       return std::string("zstd: ") + ZSTD_getErrorName(r);
                     }});
  }
  return cases;
}

// Each damage case runs through both decode_peaks and decode_into (see below).
class Damaged : public ::testing::TestWithParam<Damage> {};

TEST_P(Damaged, GivesItsMessageAndLeavesTheReaderUsable) {
  const Damage& d = GetParam();
  TempBundle b(std::to_string(d.codec));
  Bytes bin = good_block(d.codec);
  // The bad bytes start right after the good block, so base turns the case's relative tims_id and
  // messages into file offsets.
  const uint64_t base = bin.size();
  types::Frame bad;
  Bytes tail = d.make(bad);
  bad.tims_id += base;
  bin.insert(bin.end(), tail.begin(), tail.end());
  b.write_bin(bin);
  auto r = open(b);

  auto got = r.decode_peaks(bad);
  ASSERT_FALSE(got) << d.name;
  EXPECT_EQ(got.error().message(), d.message(base, bin.size())) << d.name;

  // Decoding the good block at offset 0 after the failure must still give exact peaks, which shows
  // the failed call left no state that spoils the next one.
  auto good = r.decode_peaks(frame_at(0, 3, 3));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(plain(*good), d.codec == 1 ? kGoodPeaks1 : kGoodPeaks2);
}

// The suffix keeps test names distinct, because the cases shared by both codecs repeat their
// names.
INSTANTIATE_TEST_SUITE_P(Blocks, Damaged, ::testing::ValuesIn(damage_cases()),
                         [](const auto& info) {
                           return std::string(info.param.name) + "_type" +
                                  std::to_string(info.param.codec);
                         });

// ---------------------------------------------------- decode_peaks edge cases

TEST(DecodePeaks, EmptyFramesAndTheType1Shortcut) {
  for (uint32_t codec : {1u, 2u}) {
    TempBundle b(std::to_string(codec));
    // An 8-byte block with zero peaks succeeds for both codecs, unlike the no_payload case with
    // five peaks.
    b.write_bin(header(8, 4));
    auto r = open(b);
    auto empty = r.decode_peaks(frame_at(0, 4, 0));
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());
  }
  // Type 1 with no peaks does not look at its (missing) offset table.
  TempBundle t1("1");
  // The header claims a 5000-byte block and 900 scans in an 8-byte file. It still succeeds
  // because, with zero peaks, type 1 reads nothing after the header.
  t1.write_bin(header(5000, 900));
  auto r1 = open(t1);
  auto none = r1.decode_peaks(frame_at(0, 900, 0));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  // Type 2 with no peaks is still decompressed: 4·S bytes of count words
  // below 2 pass, a larger count fails.
  for (uint32_t count : {1u, 2u}) {
    TempBundle t2("2");
    // Three words are 4·(3 + 0) = 12 bytes. Count word 1 gives 1 >> 1 = 0 peaks and passes, while
    // 2 gives 1 peak in a 0-peak stream.
    t2.write_bin(type2_block(3, zstd(planes({7, count, 0}))));
    auto r2 = open(t2);
    auto got = r2.decode_peaks(frame_at(0, 3, 0));
    if (count < 2) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "corrupt frame 7: scan 0 header claims 1 peaks, which runs past the 0-peak stream");
    }
  }
}

TEST(DecodePeaks, OffsetsAtOrNearTheEndAndAnEmptyFile) {
  TempBundle b("2");
  b.write_bin(Bytes(20, 0));
  auto r = open(b);
  // Offsets 13 and 19 leave fewer than 8 header bytes, 20 and 21 are at or past the end, and
  // UINT64_MAX tests an offset whose sum with the header size would wrap. All five get the same
  // message.
  for (uint64_t off : std::initializer_list<uint64_t>{13, 19, 20, 21, UINT64_MAX}) {
    auto got = r.decode_peaks(frame_at(off, 0, 0));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "corrupt frame 7: frame block at offset " + n(off) +
                  " is past the end of analysis.tdf_bin (file_len 20); the file is truncated or "
                  "empty");
  }
  TempBundle e("1");
  auto re = open(e);
  // With an empty file every offset is past the end, so only the error kind is checked.
  auto got = re.decode_peaks(frame_at(0, 0, 0));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), error::Kind::CorruptFrame);
}

TEST(DecodePeaks, UnsupportedCodecTouchesNoFile) {
  TempBundle b("3");
  auto r = open(b);
  // The codec is checked before any read: an offset far past the empty file still reports
  // UnsupportedCodec, and the reader's metadata stays available.
  auto got = r.decode_peaks(frame_at(123456, 1, 1));  // far past the empty file
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), error::Kind::UnsupportedCodec);
  EXPECT_EQ(got.error().message(), "unsupported codec: 3");
  EXPECT_TRUE(r.metadata().has_value());
}

TEST(DecodePeaks, HugeClaimsFailWithoutHugeAllocations) {
  // Four billion scans in the row and header, type 1: the table check fails.
  TempBundle b1("1");
  b1.write_bin(header(0xFFFFFFFFu, 0xFFFFFFFFu));
  auto r1 = open(b1);
  // Compression offset 8 + 4·(2^32) = 17179869192 is computed without 32-bit wrap, so it exceeds
  // the 32-bit block size and the table is never read.
  auto t1 = r1.decode_peaks(frame_at(0, 0xFFFFFFFFu, 0xFFFFFFFFu));
  ASSERT_FALSE(t1);
  EXPECT_EQ(t1.error().message(),
            "corrupt frame 7: bin_size 4294967295 < compression_offset 17179869192");

  // Type 2 whose row claims four billion peaks and scans: E is 48 GiB, the
  // tiny zstd frame can make no such thing.
  TempBundle b2("2");
  b2.write_bin(type2_block(0xFFFFFFFFu, zstd(planes({0, 0, 1}))));
  auto r2 = open(b2);
  // E = 4·(S + 2·P) = 12·4294967295 = 51539607540 bytes, again without 32-bit wrap. It is compared
  // with the 12 bytes the frame really holds.
  auto t2 = r2.decode_peaks(frame_at(0, 0xFFFFFFFFu, 0xFFFFFFFFu));
  ASSERT_FALSE(t2);
  EXPECT_EQ(t2.error().message(), "corrupt frame 7: decompressed 12 bytes, expected 51539607540");
}

TEST(ReadAtExact, ShortReadsAndEmptyBuffers) {
  TempBundle b;
  b.write_bin(Bytes{1, 2, 3, 4});
  auto r = open(b);
  (void)r;
  int fd = ::open(b.file("analysis.tdf_bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  reader::File file(fd);
  std::byte buf[8];
  // Two bytes from offset 2 of the 4-byte file are 3 and 4.
  auto part = reader::read_at_exact(file, 2, std::span<std::byte>(buf, 2));
  ASSERT_TRUE(part);
  EXPECT_EQ(buf[0], std::byte{3});
  EXPECT_EQ(buf[1], std::byte{4});
  // Asking for 8 bytes when only 4 exist is an error, not a partial success.
  auto shortr = reader::read_at_exact(file, 0, std::span<std::byte>(buf, 8));
  ASSERT_FALSE(shortr);
  EXPECT_EQ(shortr.error().message(), "io: failed to fill whole buffer");
  // A zero-length read succeeds even at an offset past the end.
  EXPECT_TRUE(reader::read_at_exact(file, 100, std::span<std::byte>(buf, 0)));
  reader::File closed;
  // A default File has no descriptor, so the OS error (EBADF, 9) is passed up in the message.
  auto bad = reader::read_at_exact(closed, 0, std::span<std::byte>(buf, 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "io: Bad file descriptor (os error 9)");
}

}  // namespace

// ------------------------------------------------------------ peak sinks

namespace {

// Records what a decoder hands over: begin's count, then the pieces.
struct RecordingSink final : codec::PeakSink {
  // accept is what begin returns, so a test can make the sink refuse.
  bool accept = true;
  int begins = 0;
  size_t announced = 0;
  // Set if put arrives before any begin, which a decoder must never do.
  bool put_before_begin = false;
  // Counts put calls, so tests can tell whether peaks came in one piece or several.
  size_t pieces = 0;
  std::vector<Peak> peaks;

  bool begin(size_t count) override {
    ++begins;
    announced = count;
    return accept;
  }
  void put(std::span<const Peak> more) override {
    if (begins == 0) put_before_begin = true;
    ++pieces;
    peaks.insert(peaks.end(), more.begin(), more.end());
  }
};

}  // namespace

TEST(Codec2Sink, LongStreamsArriveInPiecesEqualToTheVector) {
  // 5000 peaks over 7 scans (one empty, one odd count word), enough for
  // several pieces, with deltas that wrap and intensities that vary.
  const std::vector<uint32_t> counts = {2 * 900, 0, 2 * 1500 + 1, 2 * 2047, 2 * 3, 2 * 1};
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  // Every 13th delta is 0xFFFFFFF0, which wraps tof backwards; the others are i % 7, zero
  // included.
  for (uint32_t i = 0; i < 5000; ++i) pairs.push_back({i % 13 == 0 ? 0xFFFFFFF0u : i % 7, i * 31});
  const Bytes inner = planes(type2_words(0, counts, pairs));

  auto whole = codec::decode_codec2(inner, 7, 5000);
  ASSERT_TRUE(whole) << whole.error();
  RecordingSink sink;
  // The sink overload returns an optional error, so an empty result means success.
  ASSERT_FALSE(codec::decode_codec2(inner, 7, 5000, sink));
  EXPECT_EQ(sink.begins, 1);
  EXPECT_EQ(sink.announced, 5000u);
  EXPECT_FALSE(sink.put_before_begin);
  EXPECT_GT(sink.pieces, 1u);
  EXPECT_EQ(plain(sink.peaks), plain(*whole));
  EXPECT_EQ(plain(sink.peaks).back().scan, 6u);  // the last scan takes the rest
}

TEST(Codec2Sink, DamageReachesNoSinkAndARefusingSinkStopsDecoding) {
  struct Case {
    Bytes inner;
    uint32_t scans, peaks;
  };
  // A wrong inner size and an overrunning count word. Both give the same text as the vector
  // overload, and the sink is never begun, so all checks finish before any output.
  for (const Case& c : {Case{Bytes(12), 2, 1},
                        Case{planes(type2_words(0, {2, 3, 4}, {{1, 1}, {1, 1}, {1, 1}})), 4, 3}}) {
    RecordingSink sink;
    auto bad = codec::decode_codec2(c.inner, c.scans, c.peaks, sink);
    auto vec = codec::decode_codec2(c.inner, c.scans, c.peaks);
    ASSERT_TRUE(bad.has_value());
    ASSERT_FALSE(vec);
    EXPECT_EQ(*bad, vec.error());
    EXPECT_EQ(sink.begins, 0);
    EXPECT_EQ(sink.pieces, 0u);
  }
  RecordingSink refusing;
  refusing.accept = false;
  // A sink that refuses in begin stops the decode with no error, and put is never called.
  EXPECT_FALSE(codec::decode_codec2(planes(type2_words(0, {2}, {{1, 1}, {1, 2}})), 2, 2, refusing));
  EXPECT_EQ(refusing.begins, 1);
  EXPECT_EQ(refusing.announced, 2u);
  EXPECT_EQ(refusing.pieces, 0u);
}

TEST_P(Damaged, DecodeIntoGivesTheSameErrorAndTheSinkNothing) {
  const Damage& d = GetParam();
  TempBundle b(std::to_string(d.codec));
  Bytes bin = good_block(d.codec);
  const uint64_t base = bin.size();
  types::Frame bad;
  Bytes tail = d.make(bad);
  bad.tims_id += base;
  bin.insert(bin.end(), tail.begin(), tail.end());
  b.write_bin(bin);
  auto r = open(b);

  RecordingSink failed;
  // Same damage cases as above: the sink sees neither begin nor put, so nothing partial reaches
  // it.
  auto got = r.decode_into(bad, failed);
  ASSERT_FALSE(got) << d.name;
  EXPECT_EQ(got.error().message(), d.message(base, bin.size())) << d.name;
  EXPECT_EQ(failed.begins, 0) << d.name;
  EXPECT_EQ(failed.pieces, 0u) << d.name;

  RecordingSink good;
  auto ok = r.decode_into(frame_at(0, 3, 3), good);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(good.begins, 1);
  EXPECT_EQ(good.announced, 3u);
  EXPECT_EQ(plain(good.peaks), d.codec == 1 ? kGoodPeaks1 : kGoodPeaks2);
}

TEST(DecodeInto, EmptyFramesBeginWithZeroAndLargeThenSmallFramesStayExact) {
  for (uint32_t codec : {1u, 2u}) {
    TempBundle b(std::to_string(codec));
    b.write_bin(header(8, 4));
    auto r = open(b);
    RecordingSink sink;
    // Even with zero peaks, begin is called once with 0.
    ASSERT_TRUE(r.decode_into(frame_at(0, 4, 0), sink));
    EXPECT_EQ(sink.begins, 1);
    EXPECT_EQ(sink.announced, 0u);
    EXPECT_TRUE(sink.peaks.empty());
  }
  // A large type 2 frame and then a small one: the small one's peaks owe
  // nothing to what the large one left in working memory.
  std::vector<std::pair<uint32_t, uint32_t>> many;
  // Delta 1 from -1 gives tof 0..2999 with intensity 1000 + i, so the last peak is (0, 2999,
  // 3999).
  for (uint32_t i = 0; i < 3000; ++i) many.push_back({1, 1000 + i});
  Bytes bin = type2_block(1, zstd(planes(type2_words(0, {}, many))));
  const uint64_t small_at = bin.size();
  const Bytes small = good_block(2);
  bin.insert(bin.end(), small.begin(), small.end());
  TempBundle b("2");
  b.write_bin(bin);
  auto r = open(b);
  auto large = r.decode_peaks(frame_at(0, 1, 3000));
  ASSERT_TRUE(large) << large.error().message();
  ASSERT_EQ(large->size(), 3000u);
  EXPECT_EQ(plain(*large).back(), (P{0, 2999, 3999}));
  // The small block right after the large one must decode exactly, with no leftovers from the
  // larger decode.
  auto again = r.decode_peaks(frame_at(small_at, 3, 3));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(plain(*again), kGoodPeaks2);
}

namespace {

// Large buffers come as their own 2 MiB-aligned mappings of whole 2 MiB;
// smaller ones from malloc. Either way every byte asked for is writable.
class AllocatePages : public testing::TestWithParam<size_t> {};

TEST_P(AllocatePages, GivesWritableMemoryOfTheRightKind) {
  const size_t bytes = GetParam();
  // Starting from a nonzero value shows that allocate_pages always writes mapped, including 0 on
  // the malloc path.
  size_t mapped = 12345;
  auto* p = static_cast<uint8_t*>(codec::allocate_pages(bytes, &mapped));
  ASSERT_NE(p, nullptr);
  if (bytes < codec::kMapThreshold) {
    EXPECT_EQ(mapped, 0u);
  } else {
    // Mapped sizes are rounded up to whole huge pages: at least the request and less than one
    // extra page.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % codec::kHugePage, 0u);
    EXPECT_EQ(mapped % codec::kHugePage, 0u);
    EXPECT_GE(mapped, bytes);
    EXPECT_LT(mapped - bytes, codec::kHugePage);
  }
  const size_t n = std::max<size_t>(bytes, 1);
  std::memset(p, 0xAB, n);
  EXPECT_EQ(p[0], 0xAB);
  EXPECT_EQ(p[n - 1], 0xAB);
  // release_pages gets mapped back, and that value tells it which kind of allocation to undo.
  codec::release_pages(p, mapped);
}

// Sizes straddle the threshold and page edges: exactly one page, one page plus one (rounding to
// two), and five pages minus seven (rounding to five).
INSTANTIATE_TEST_SUITE_P(Sizes, AllocatePages,
                         testing::Values(size_t{0}, size_t{4096}, codec::kMapThreshold - 1,
                                         codec::kMapThreshold, codec::kHugePage,
                                         codec::kHugePage + 1, 5 * codec::kHugePage - 7));

}  // namespace
