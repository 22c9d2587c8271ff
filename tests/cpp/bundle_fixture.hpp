// A throwaway bundle directory for C++ tests: SQL goes into analysis.tdf,
// raw bytes into analysis.tdf_bin.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testing_bundle {

class TempBundle {
 public:
  // A bundle with GlobalMetadata (TimsCompressionType = `codec`) and an empty
  // analysis.tdf_bin.
  explicit TempBundle(const std::string& codec = "2") {
    char tmpl[] = "/tmp/velmora-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    sql("CREATE TABLE GlobalMetadata (Key, Value);");
    sql("INSERT INTO GlobalMetadata VALUES ('TimsCompressionType', '" + codec + "');");
    write_bin({});
  }
  TempBundle(const TempBundle&) = delete;
  TempBundle& operator=(const TempBundle&) = delete;
  ~TempBundle() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string path() const { return dir_.string(); }
  std::filesystem::path file(const char* name) const { return dir_ / name; }

  // Runs SQL statements on analysis.tdf (created on first use).
  void sql(const std::string& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file("analysis.tdf").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &err);
    std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message << " in: " << statements;
  }

  void write_bin(const std::vector<uint8_t>& bytes) {
    std::ofstream out(file("analysis.tdf_bin"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::filesystem::path dir_;
};

// Little-endian writers for crafting blocks.
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace testing_bundle
