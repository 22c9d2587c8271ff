/*
 * Tests the library's error type: its four kinds, their message prefixes, how vendor errors are
 * wrapped and recovered, and which errors expose a cause. Two local vendor types cover both
 * wrapping paths. FrameError has only a message() method, while ReaderError derives from AnyError
 * and holds its own IoError cause. A parameterized suite builds each error through a factory and
 * compares kind and full text. The plain tests check typed access to the wrapped vendor object,
 * that moving an Error keeps the vendor object at the same address, and that only Io errors report
 * a top-level cause.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <corvane_core/error.hpp>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace {

using corvane_core::error::AnyError;
using corvane_core::error::Error;
using corvane_core::error::IoError;
using corvane_core::error::Kind;

// A vendor error type that knows nothing of this library.
struct FrameError {
  unsigned frame;
  std::string detail;
  // No base class is needed: Error::vendor accepts this shape, and vendor_error()->message() later
  // returns exactly this text.
  std::string message() const { return "corrupt frame " + std::to_string(frame) + ": " + detail; }
};

// A vendor error type built on the library's interface, with a cause of its own.
class ReaderError final : public AnyError {
 public:
  explicit ReaderError(std::error_code code) : io_(code) {}
  std::string message() const override { return "io: " + io_.message(); }
  // Points at the member, so the cause lives exactly as long as this object; the wrapping Error's
  // own cause() still stays null.
  const AnyError* cause() const noexcept override { return &io_; }

 private:
  IoError io_;
};

struct MessageCase {
  const char* name;
  // Each case holds a factory, so the Error is built fresh inside the test body when the test
  // runs.
  std::function<Error()> make;
  Kind kind;
  std::string message;
};

class ErrorMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(ErrorMessage, KindAndText) {
  const MessageCase& c = GetParam();
  const Error e = c.make();
  EXPECT_EQ(e.kind(), c.kind);
  EXPECT_EQ(e.message(), c.message);
}

// Expected texts show the pattern: a kind prefix followed by the inner message, with system codes
// rendered as the OS description plus "(os error N)". The nested case shows a core Error wrapped
// as vendor keeps its own prefix inside the vendor one.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ErrorMessage,
    testing::Values(
        MessageCase{
            "IoFromSystem",
            [] { return Error::io(IoError(std::error_code(ENOENT, std::system_category()))); },
            Kind::Io, "I/O error: No such file or directory (os error 2)"},
        MessageCase{"IoOwnText", [] { return Error::io(IoError("failed to fill whole buffer")); },
                    Kind::Io, "I/O error: failed to fill whole buffer"},
        MessageCase{"Format", [] { return Error::format("not a bundle"); }, Kind::Format,
                    "unsupported or unrecognized format: not a bundle"},
        MessageCase{"Conformance", [] { return Error::conformance("mz and intensity differ"); },
                    Kind::Conformance, "conformance violation: mz and intensity differ"},
        MessageCase{
            "VendorPlainType",
            [] {
              // FrameError is passed by value here, yet it stays recoverable by its exact type
              // through vendor_error_as.
              return Error::vendor(FrameError{17, "decoded 5 peaks but Frames.NumPeaks is 6"});
            },
            Kind::Vendor,
            "vendor parser error: corrupt frame 17: decoded 5 peaks but Frames.NumPeaks is 6"},
        MessageCase{
            "VendorInterfaceType",
            [] { return Error::vendor(ReaderError(std::error_code(EIO, std::system_category()))); },
            Kind::Vendor, "vendor parser error: io: Input/output error (os error 5)"},
        MessageCase{"VendorBoxed",
                    [] {
                      // A unique_ptr to an AnyError subclass is accepted too and produces the same
                      // style of text as the by-value form.
                      return Error::vendor(std::make_unique<ReaderError>(
                          std::error_code(EACCES, std::system_category())));
                    },
                    Kind::Vendor, "vendor parser error: io: Permission denied (os error 13)"},
        MessageCase{"VendorNestedCoreError", [] { return Error::vendor(Error::format("x")); },
                    Kind::Vendor, "vendor parser error: unsupported or unrecognized format: x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Error, VendorKeepsTheWrappedObject) {
  const Error plain = Error::vendor(FrameError{17, "short block"});
  // vendor_error_as returns the object only for its exact stored type; asking for ReaderError on a
  // FrameError gives null, as checked just below.
  const FrameError* inner = plain.vendor_error_as<FrameError>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->frame, 17u);
  EXPECT_EQ(inner->detail, "short block");
  EXPECT_EQ(plain.vendor_error_as<ReaderError>(), nullptr);
  EXPECT_EQ(plain.vendor_error()->message(), "corrupt frame 17: short block");

  Error derived = Error::vendor(ReaderError(std::error_code(EIO, std::system_category())));
  ASSERT_NE(derived.vendor_error_as<ReaderError>(), nullptr);
  EXPECT_EQ(derived.vendor_error_as<FrameError>(), nullptr);

  // Moving the error moves ownership of the vendor object, not a copy of it.
  const AnyError* address = derived.vendor_error();
  // The address taken before the move must match afterwards, proving ownership moved rather than
  // the object being copied.
  Error moved = std::move(derived);
  EXPECT_EQ(moved.vendor_error(), address);
}

TEST(Error, OnlyIoExposesACause) {
  const Error io = Error::io(IoError(std::error_code(ENOENT, std::system_category())));
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(io.cause()->message(), "No such file or directory (os error 2)");
  ASSERT_NE(io.io_error(), nullptr);
  EXPECT_EQ(io.io_error()->raw_os_error(), ENOENT);
  // An IoError built from text carries no OS code, so raw_os_error is nullopt rather than zero.
  EXPECT_EQ(Error::io(IoError("failed to fill whole buffer")).io_error()->raw_os_error(),
            std::nullopt);

  // A vendor error's own cause stays inside it.
  const Error vendor = Error::vendor(ReaderError(std::error_code(EIO, std::system_category())));
  // Error::cause reports only the Io payload; a vendor's inner cause is reachable only through
  // vendor_error()->cause().
  EXPECT_EQ(vendor.cause(), nullptr);
  ASSERT_NE(vendor.vendor_error()->cause(), nullptr);
  EXPECT_EQ(vendor.vendor_error()->cause()->message(), "Input/output error (os error 5)");

  EXPECT_EQ(Error::format("f").cause(), nullptr);
  EXPECT_EQ(Error::conformance("c").cause(), nullptr);
  // text() returns the bare message without the kind prefix.
  EXPECT_EQ(*Error::conformance("c").text(), "c");
}

}  // namespace
