#pragma once

#include <corvane_core/error.hpp>
#include <corvane_core/types.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvane_core::source {

// One step of a record stream: nothing at the end, otherwise a record or an error. An iterator
// may yield further items after an error; whether to go on is the caller's choice.
template <class Record>
class RecordIterator {
 public:
  virtual ~RecordIterator() = default;
  [[nodiscard]] virtual std::optional<std::expected<Record, error::Error>> next() = 0;

 protected:
  RecordIterator() = default;
  RecordIterator(const RecordIterator&) = default;
  RecordIterator& operator=(const RecordIterator&) = default;
};

using SpectrumIterator = RecordIterator<types::SpectrumRecord>;
using ChromatogramIterator = RecordIterator<types::ChromatogramRecord>;

// A vendor reader. Iterators refer to the source that made them and must not outlive it; a
// source may hand out several independent iterators.
class SpectrumSource {
 public:
  virtual ~SpectrumSource() = default;

  [[nodiscard]] virtual types::RunMetadata run_metadata() const = 0;
  // Spectra in run order.
  [[nodiscard]] virtual std::unique_ptr<SpectrumIterator> iter_spectra() const = 0;
  [[nodiscard]] virtual std::unique_ptr<ChromatogramIterator> iter_chromatograms() const = 0;

 protected:
  SpectrumSource() = default;
  SpectrumSource(const SpectrumSource&) = default;
  SpectrumSource& operator=(const SpectrumSource&) = default;
};

// Hands out items computed beforehand, in order.
template <class Record>
class ListIterator final : public RecordIterator<Record> {
 public:
  using Item = std::expected<Record, error::Error>;

  explicit ListIterator(std::vector<Item> items) : items_(std::move(items)) {}

  [[nodiscard]] std::optional<Item> next() override {
    if (next_ == items_.size()) return std::nullopt;
    return std::move(items_[next_++]);
  }

 private:
  std::vector<Item> items_;
  std::size_t next_ = 0;
};

}  // namespace corvane_core::source
