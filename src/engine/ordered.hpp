// Runs work(i) for i in [0, n) on several threads and hands the results to
// consume(i, result) in order: a serial stage reads
// what to do, a parallel stage does it with scratch that lives as long as its
// worker, and a serial, in-order stage takes the results. At most
// `in_flight` items are between the first and the last stage, so memory does
// not grow with n. consume returns false to stop early.
#pragma once

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <utility>

#include "engine.hpp"

namespace engine {

// oneTBB's pipeline in an arena of `threads` workers (the caller among them).
// Measured against a plain std::thread pool with a reorder window of the
// same size, two threads over one came out alike (1.5x to 1.8x for either,
// run to run); oneTBB keeps its threads between calls and needs no reorder
// code of ours.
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

// The threads of a call: Options::threads, or one per core.
inline unsigned thread_count(const Options& o) {
  if (o.threads > 0) return o.threads;
  return static_cast<unsigned>(std::max(1, tbb::info::default_concurrency()));
}

// Runs work(i, scratch) for every selected frame and consume(i, item) in
// frame order, on the calling thread alone or on a pool; each worker has its
// own Scratch. False when Options::interrupted stopped it; consume is not
// called after that.
template <class Scratch, class Item, class Work, class Consume>
bool for_each_frame(size_t n, const Options& o, Work work, Consume consume) {
  const unsigned threads = thread_count(o);
  if (threads == 1 || n <= 1) {
    Scratch w;
    for (size_t i = 0; i < n; ++i) {
      if (o.interrupted && o.interrupted()) return false;
      if (!consume(i, work(i, w))) return true;
    }
    return true;
  }
  // Every worker asks before each frame, so the caller's thread, which
  // takes part in the work, asks often whichever stage it runs.
  std::atomic<bool> stopped = false;
  auto asking_work = [&](size_t i, Scratch& w) {
    if (!stopped && o.interrupted && o.interrupted()) stopped = true;
    return work(i, w);
  };
  auto checked_consume = [&](size_t i, Item item) {
    return !stopped && consume(i, std::move(item));
  };
  const size_t in_flight = size_t{threads} * 4;
  ordered_tbb<Scratch, Item>(
      n, threads, in_flight, [] { return Scratch(); }, asking_work, checked_consume);
  return !stopped;
}

}  // namespace engine
