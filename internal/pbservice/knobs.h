// The speed and resource knobs of the cache-protocol service, in one record: what a connection
// may hold, how its reader batches gets, how its replies go out together, and what its threads
// keep for reuse. One line of reason each and the bench row (or test) that shows it; tests name
// these fields rather than their numbers. The bounds of replies the peer has not taken are the
// process's ReplyBounds (conn.h), which tests may change; these are constants.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "pkg/mconc/clock.h"

namespace vellicor::pbservice {

struct ConnKnobs {
  // Requests of one connection queued or running at once, those on the reader's thread aside:
  // at the bound the reader stops reading until one ends, so TCP pushes back on a client that
  // sends faster than its requests end; far above the 16 in flight that a busy client keeps.
  // bench/kelp "get 4 KiB, 64 conns x 16".
  int64_t max_requests_in_flight;
  // Gets of what one read brought that the reader's thread serves itself before it reads on:
  // their replies wait for each other, so the batch stays short. bench/kelp "get 4 KiB, 64 conns
  // x 16".
  size_t max_held_gets;
  // Get workers of a connection when the settings name none: as many values as it streams at
  // once. bench/kelp "get 1 MiB, 8 conns".
  int64_t default_get_workers;
  // Gets a connection's get pool queues behind its workers: a backstop only, as
  // max_requests_in_flight keeps a connection's queue far below it.
  size_t get_queue;
  // Frames up to this size may be left to the sender that holds the write turn, which writes
  // them with its own in one writev... bench/kelp "get 4 KiB, 64 conns x 16".
  size_t left_frame_limit;
  // ...while fewer than this many bytes are left to it; a reply batch writes what it holds once
  // this many wait. bench/kelp "get 4 KiB, 64 conns x 16".
  size_t left_bytes_limit;
  // A piece smaller than this is copied into a reply batch even when it has an owner: a buffer
  // of its own in the write costs more than the copy. bench/kelp "get 4 KiB, 64 conns x 16".
  size_t refer_at_least;
  // A reader's input buffer: one read takes in this many bytes of frames, a larger frame gets a
  // buffer of its own, and an idle connection holds at most this. bench/kelp "1000 idle conns"
  // (RSS) and "get 4 KiB, 64 conns x 16".
  size_t idle_read_bytes;
  // A reused get request keeps the room of its strings, so that parsing the next one into it
  // allocates nothing; strings longer than this are not kept. bench/kelp "get 4 KiB, 64 conns
  // x 16".
  size_t kept_string_bytes;
  // The frame of a piece sent beside its message (a get's reply head and tail, a few hundred
  // bytes with long names) that a thread keeps for its next one. bench/kelp "get 4 KiB, 64
  // conns x 16".
  size_t spare_piece_frame_bytes;
  // Buffers of one writev in turn that a thread keeps for its next one: a batch's parts, a few
  // per reply of at most max_held_gets gets. bench/kelp "get 4 KiB, 64 conns x 16".
  size_t spare_write_bufs;
  // How long the service stays idle before the heap's free memory goes back to the system:
  // long enough that a pause between a client's bursts trims nothing. The load test
  // "AnIdleServiceTrimsTheHeapOnceAfterALoadAndNeverDuringIt".
  mconc::Duration idle_trim_after;
};

inline constexpr ConnKnobs kConnKnobs{
    .max_requests_in_flight = 256,
    .max_held_gets = 64,
    .default_get_workers = 64,
    .get_queue = 10000,
    .left_frame_limit = 16 * 1024,
    .left_bytes_limit = 256 * 1024,
    .refer_at_least = 1024,
    .idle_read_bytes = 16 * 1024,
    .kept_string_bytes = 256,
    .spare_piece_frame_bytes = 16 * 1024,
    .spare_write_bufs = 1024,
    .idle_trim_after = std::chrono::seconds(10),
};

}  // namespace vellicor::pbservice
