// Input: a 17-byte prefix (codec selector, NumScans, NumPeaks, TimsId) and
// the bytes of analysis.tdf_bin. Each input is decoded through a reader
// opened on a scratch bundle. Type-2 results are checked against zstd run
// with an output buffer of the full expected size.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "codec.hpp"
#include "reader.hpp"

namespace {

std::string make_bundle(const char* codec) {
  char tmpl[] = "/tmp/velmora-fuzz-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/analysis.tdf").c_str(), &db) != SQLITE_OK) abort();
  std::string sql = std::string(
                        "CREATE TABLE GlobalMetadata (Key, Value);"
                        "INSERT INTO GlobalMetadata VALUES ('TimsCompressionType', '") +
                    codec + "'), ('MaxNumPeaksPerScan', '4000000000');";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) abort();
  sqlite3_close(db);
  return dir;
}

struct Bundles {
  std::string type1 = make_bundle("1");
  std::string type2 = make_bundle("2");
  ~Bundles() {
    std::error_code ec;
    std::filesystem::remove_all(type1, ec);
    std::filesystem::remove_all(type2, ec);
  }
};

uint32_t u32_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// What zstd itself says about the block's payload with E bytes of room.
void check_against_zstd(const uint8_t* bin, size_t bin_len, const types::Frame& f,
                        const reader::Result<std::vector<types::Peak>>& got) {
  if (f.tims_id > bin_len || bin_len - f.tims_id < 8) return;
  const uint8_t* block = bin + f.tims_id;
  const uint64_t b = u32_at(block);
  if (u32_at(block + 4) != f.num_scans || b < 9 || b - 8 > bin_len - f.tims_id - 8) return;
  const uint64_t e = 8 * uint64_t{f.num_peaks} + 4 * uint64_t{f.num_scans};
  if (e > (64u << 20)) return;
  std::vector<uint8_t> out(e);
  const size_t n = ZSTD_decompress(out.data(), e, block + 8, b - 8);
  if (ZSTD_isError(n)) {
    if (got || got.error().kind() != error::Kind::Zstd) __builtin_trap();
    if (got.error().message() != std::string("zstd: ") + ZSTD_getErrorName(n)) __builtin_trap();
  } else if (n != e) {
    if (got || got.error().message() != "corrupt frame 1: decompressed " + std::to_string(n) +
                                            " bytes, expected " + std::to_string(e)) {
      __builtin_trap();
    }
  } else if (!got && got.error().kind() != error::Kind::CorruptFrame) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bundles bundles;
  if (size < 17) return 0;
  const bool type1 = data[0] & 1;
  types::Frame f;
  f.id = 1;
  f.num_scans = u32_at(data + 1);
  f.num_peaks = u32_at(data + 5);
  std::memcpy(&f.tims_id, data + 9, 8);
  const uint8_t* bin = data + 17;
  const size_t bin_len = size - 17;
  // Offsets near the start of the file, and now and then wild ones.
  if (!(data[16] & 0x80)) f.tims_id %= bin_len + 16;

  const std::string& dir = type1 ? bundles.type1 : bundles.type2;
  {
    std::ofstream out(dir + "/analysis.tdf_bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bin), static_cast<std::streamsize>(bin_len));
  }
  if (!type1 && f.tims_id < bin_len && bin_len - f.tims_id >= 8) {
    // A payload of RLE blocks can really expand half a million times; when
    // the row asks for that much too, decoding it would need gigabytes.
    const uint64_t e = 8 * uint64_t{f.num_peaks} + 4 * uint64_t{f.num_scans};
    const auto rest = std::span<const uint8_t>(bin + f.tims_id + 8, bin_len - f.tims_id - 8);
    if (std::min(e, codec::zstd_write_bound(rest)) > (256u << 20)) return 0;
  }
  auto r = reader::Reader::open(dir);
  if (!r) abort();
  auto got = r->decode_peaks(f);
  if (got && got->size() != f.num_peaks) __builtin_trap();
  if (!type1) check_against_zstd(bin, bin_len, f, got);
  return 0;
}
