/*
 * Writes a file under a uniquely named temporary beside its destination and moves it into place
 * only on commit. Each write is added to the offset, fed to an OpenSSL SHA-1 context, and either
 * gathered in a 1 MiB buffer or, at 64 KiB and above, written straight through after the buffer is
 * flushed. overwrite_at patches bytes already written with pwrite and leaves the digest stale
 * until rehash reads the whole file back. commit flushes, fsyncs and closes before renaming, and
 * the destructor closes the descriptor and unlinks the temporary unless commit succeeded or the
 * object was moved from.
 */
#include "output/output_file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace output {

namespace {
// Capacity of the gathering buffer. A write that would push it past this size flushes it first.
constexpr size_t kBufferBytes = size_t{1} << 20;
// Pieces of at least this size skip the buffer, so their bytes are not copied a second time.
constexpr size_t kDirectBytes = size_t{64} << 10;
}  // namespace

struct Sha1::Context {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx;
  // Initialises the context for SHA-1. Both construction and hex_digest call this, so the object
  // is always ready for update. A failed init is reported as bad_alloc.
  void start() {
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) throw std::bad_alloc();
  }
};

Sha1::Sha1() : context_(std::make_unique<Context>()) {
  context_->ctx.reset(EVP_MD_CTX_new());
  if (!context_->ctx) throw std::bad_alloc();
  context_->start();
}
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;
Sha1::~Sha1() = default;

void Sha1::update(std::span<const std::byte> bytes) {
  // Empty spans are skipped, so a null data pointer never reaches the digest.
  if (!bytes.empty()) EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size());
}

std::string Sha1::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // n receives the digest length, which is 20 bytes for SHA-1 and so gives 40 hex characters.
  EVP_DigestFinal_ex(context_->ctx.get(), md, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // The high nibble comes first, so the byte 0xa7 becomes "a7".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  context_->start();
  return out;
}

OutputFile::OutputFile(std::string path, std::string temp, int fd)
    : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {
  buffer_.reserve(kBufferBytes);
}

// The moved-from object is left with fd -1 and committed true. Its destructor then neither closes
// the descriptor nor deletes the temporary that this object now owns.
OutputFile::OutputFile(OutputFile&& o) noexcept
    : path_(std::move(o.path_)),
      temp_(std::move(o.temp_)),
      fd_(std::exchange(o.fd_, -1)),
      committed_(std::exchange(o.committed_, true)),
      offset_(o.offset_),
      buffer_(std::move(o.buffer_)),
      sha1_(std::move(o.sha1_)) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  // An uncommitted file has its temporary removed. This includes one whose commit failed after the
  // descriptor was closed.
  if (!committed_) ::unlink(temp_.c_str());
}

std::string OutputFile::failure(std::string_view what, int err) const {
  return std::string(what) + ": " + std::strerror(err);
}

namespace {

// The first 12 hex digits of the boot id: with the process id in a
// temporary's name, a later run tells a dead writer's leftovers from a live
// writer's work.
std::string boot_id() {
  std::string id;
  if (std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "r")) {
    for (int c; (c = std::fgetc(f)) != EOF && id.size() < 12;) {
      if (std::isxdigit(c)) id.push_back(static_cast<char>(std::tolower(c)));
    }
    std::fclose(f);
  }
  // The result keeps at most 12 hex digits and skips dashes. A missing or short file is padded
  // with '0', so the name always has the same shape.
  id.resize(12, '0');
  return id;
}

// The process umask, read where the system tells it so that no other thread
// sees it changed; else set and restored.
mode_t process_umask() {
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned mask = 0;
      // The first "Umask:" line is read as octal, so "Umask:\t0022" gives 022.
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        std::fclose(f);
        return static_cast<mode_t>(mask & 0777);
      }
    }
    std::fclose(f);
  }
  // The umask can only be read by setting it, so a temporary 022 is set and the old mask is put
  // straight back.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

constexpr std::string_view kTempSuffix = ".velmora-part";

}  // namespace

std::expected<OutputFile, std::string> OutputFile::create(const std::string& path) {
  const size_t slash = path.rfind('/');
  // For "out/run.mzML" the temporary is "out/.run.mzML.<pid>.<boot id>.XXXXXX<suffix>". It lives
  // in the same directory, so the final rename stays within one file system.
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // This is computed once per process, and the initialisation of a static local is thread-safe.
  static const std::string boot = boot_id();
  std::string temp = dir + "." + base + "." + std::to_string(::getpid()) + "." + boot + ".XXXXXX" +
                     std::string(kTempSuffix);
  // mkstemps is told the suffix length, replaces the six X's before the suffix, and creates the
  // file exclusively.
  const int fd = ::mkstemps(temp.data(), static_cast<int>(kTempSuffix.size()));
  if (fd < 0) return std::unexpected(std::string("cannot write: ") + std::strerror(errno));
  // mkstemps makes the file 0600; give it the mode a plain open() would.
  if (::fchmod(fd, 0666 & ~process_umask()) != 0) {
    // errno is saved before close and unlink can change it.
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::string("cannot write: ") + std::strerror(err));
  }
  return OutputFile(path, std::move(temp), fd);
}

std::expected<void, std::string> OutputFile::write_all(const char* data, size_t size) {
  size_t done = 0;
  // This loops because write may accept fewer bytes than asked. An interrupted call is retried;
  // any other error ends the loop, and the bytes already written stay in the file.
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("write failed", errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, std::string> OutputFile::flush() {
  auto ok = write_all(buffer_.data(), buffer_.size());
  // The buffer is cleared even when the write fails.
  buffer_.clear();
  return ok;
}

std::expected<void, std::string> OutputFile::write(std::string_view text) {
  // The offset and digest advance before the bytes reach the file, so they count the text even if
  // the write then fails.
  sha1_.update(text);
  offset_ += text.size();
  // Large pieces go straight to the file, small ones are gathered first.
  if (text.size() >= kDirectBytes || buffer_.size() + text.size() > kBufferBytes) {
    if (auto ok = flush(); !ok) return ok;
    if (text.size() >= kDirectBytes) return write_all(text.data(), text.size());
  }
  buffer_.insert(buffer_.end(), text.begin(), text.end());
  return {};
}

std::expected<void, std::string> OutputFile::overwrite_at(uint64_t at, std::string_view text) {
  if (auto ok = flush(); !ok) return ok;
  // The range must end at or before offset_, so this never extends the file. Flushing first makes
  // sure pwrite lands on bytes that are really in the file.
  if (at + text.size() > offset_) return std::unexpected(std::string("write past the end"));
  // A short pwrite counts as a failure.
  if (::pwrite(fd_, text.data(), text.size(), static_cast<off_t>(at)) !=
      static_cast<ssize_t>(text.size())) {
    return std::unexpected(failure("write failed", errno));
  }
  return {};
}

std::expected<void, std::string> OutputFile::rehash() {
  if (auto ok = flush(); !ok) return ok;
  sha1_.hex_digest();  // discards the digest so far
  // The file is read back in 1 MiB chunks with pread, which leaves the descriptor's position
  // untouched for later writes.
  std::vector<std::byte> chunk(kBufferBytes);
  uint64_t at = 0;
  while (at < offset_) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), offset_ - at));
    const ssize_t n = ::pread(fd_, chunk.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte read before offset_ means the file is shorter than counted, and it is reported
    // as EIO.
    if (n <= 0) return std::unexpected(failure("read back failed", n < 0 ? errno : EIO));
    sha1_.update(std::span<const std::byte>(chunk).first(static_cast<size_t>(n)));
    at += static_cast<uint64_t>(n);
  }
  return {};
}

std::expected<void, std::string> OutputFile::commit(bool replace, bool* exists) {
  // exists is cleared first, so a caller sees true only in the EEXIST case.
  if (exists) *exists = false;
  if (auto ok = flush(); !ok) return ok;
  // The contents are synced before the file takes its final name.
  if (::fsync(fd_) != 0) return std::unexpected(failure("write failed", errno));
  // The descriptor is set to -1 before close, so the destructor never closes it again, even if
  // close fails.
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(failure("write failed", errno));
  if (replace) {
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
      return std::unexpected(failure("cannot write", errno));
    }
  } else {
    // Never replaces a file that appeared meanwhile: a rename that refuses
    // to, or a hard link where the file system cannot rename so.
    int rc = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
    // EINVAL or ENOSYS means the no-replace rename is unsupported. link fails with EEXIST rather
    // than replacing, and on success the temporary name is dropped.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      rc = ::link(temp_.c_str(), path_.c_str());
      if (rc == 0) ::unlink(temp_.c_str());
    }
    if (rc != 0) {
      const int err = errno;
      if (err == EEXIST && exists) *exists = true;
      return std::unexpected(failure("cannot write", err));
    }
  }
  // Only from here on does the destructor leave the temporary alone. After any earlier failure it
  // is still unlinked.
  committed_ = true;
  return {};
}

}  // namespace output
