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
#include <cstddef>
#include <utility>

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

}  // namespace engine
