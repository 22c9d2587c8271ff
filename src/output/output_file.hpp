// A file written under a temporary name beside its final path and renamed
// onto it only by commit(); destroyed uncommitted, it removes itself. Writes
// are buffered, counted and fed to a SHA-1 digest as they go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace output {

class Sha1 {
 public:
  Sha1();
  Sha1(Sha1&&) noexcept;
  Sha1& operator=(Sha1&&) noexcept;
  ~Sha1();
  void update(std::span<const std::byte> bytes);
  void update(std::string_view text) { update(std::as_bytes(std::span(text))); }
  // The digest in lower-case hex; the object starts again afterwards.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

class OutputFile {
 public:
  // Creates the temporary file; the message says why it could not be made.
  static std::expected<OutputFile, std::string> create(const std::string& path);

  OutputFile(OutputFile&&) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  // Bytes written so far: the offset of the next byte.
  uint64_t offset() const { return offset_; }
  std::expected<void, std::string> write(std::string_view text);
  // Overwrites bytes already written (flushed first); the digest is not
  // updated: call rehash() once done.
  std::expected<void, std::string> overwrite_at(uint64_t at, std::string_view text);
  // Restarts the digest over everything written so far.
  std::expected<void, std::string> rehash();
  Sha1& digest() { return sha1_; }

  // Flushes, syncs and renames onto the path; with `replace` off an existing
  // file there is left alone and the call fails with `exists` set.
  std::expected<void, std::string> commit(bool replace, bool* exists);

 private:
  OutputFile(std::string path, std::string temp, int fd);
  std::expected<void, std::string> flush();
  std::expected<void, std::string> write_all(const char* data, size_t size);
  std::string failure(std::string_view what, int err) const;

  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
  uint64_t offset_ = 0;
  std::vector<char> buffer_;
  Sha1 sha1_;
};

}  // namespace output
