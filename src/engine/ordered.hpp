// Runs work(i) for i in [0, n) on several threads and hands the results to
// consume(i, result) in order: a serial stage reads
// what to do, a parallel stage does it with scratch that lives as long as its
// worker, and a serial, in-order stage takes the results. At most
// `in_flight` items are between the first and the last stage, so memory does
// not grow with n. consume returns false to stop early.
#pragma once

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace engine {

// oneTBB's pipeline in an arena of `threads` workers (the caller among them).
template <class Scratch, class Item, class MakeScratch, class Work, class Consume>
void ordered_tbb(size_t n, unsigned threads, size_t in_flight, MakeScratch make_scratch, Work work,
                 Consume consume) {
  tbb::enumerable_thread_specific<Scratch> scratch(make_scratch);
  tbb::task_arena arena(static_cast<int>(threads));
  arena.execute([&] {
    size_t next = 0;
    std::atomic<bool> stop = false;  // set by the last stage, read by the first
    tbb::parallel_pipeline(
        in_flight,
        tbb::make_filter<void, size_t>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& fc) -> size_t {
                                         if (stop || next == n) {
                                           fc.stop();
                                           return 0;
                                         }
                                         return next++;
                                       }) &
            tbb::make_filter<size_t, std::pair<size_t, Item>>(
                tbb::filter_mode::parallel,
                [&](size_t i) { return std::pair<size_t, Item>(i, work(i, scratch.local())); }) &
            tbb::make_filter<std::pair<size_t, Item>, void>(
                tbb::filter_mode::serial_in_order, [&](std::pair<size_t, Item> done) {
                  if (!stop && !consume(done.first, std::move(done.second))) stop = true;
                }));
  });
}

// The same with `threads` plain threads and the caller as the in-order stage.
template <class Scratch, class Item, class MakeScratch, class Work, class Consume>
void ordered_threads(size_t n, unsigned threads, size_t in_flight, MakeScratch make_scratch,
                     Work work, Consume consume) {
  std::vector<std::optional<Item>> slots(in_flight);
  std::mutex mutex;
  std::condition_variable changed;
  size_t next_claim = 0, next_consume = 0;
  bool stop = false;

  auto worker = [&] {
    Scratch scratch = make_scratch();
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(mutex);
        changed.wait(
            lock, [&] { return stop || next_claim == n || next_claim < next_consume + in_flight; });
        if (stop || next_claim == n) return;
        i = next_claim++;
      }
      Item item = work(i, scratch);
      {
        std::lock_guard lock(mutex);
        slots[i % in_flight].emplace(std::move(item));
      }
      changed.notify_all();
    }
  };
  std::vector<std::jthread> pool;
  pool.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (size_t c = 0; c < n; ++c) {
    std::optional<Item> item;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return slots[c % in_flight].has_value(); });
      item.emplace(std::move(*slots[c % in_flight]));
      slots[c % in_flight].reset();
      ++next_consume;
    }
    changed.notify_all();
    if (!consume(c, std::move(*item))) {
      std::lock_guard lock(mutex);
      stop = true;
      break;
    }
  }
  changed.notify_all();
}

}  // namespace engine
