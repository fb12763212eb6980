// Frames on a connection: a 4-byte little-endian length and one encoded Segment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mnet/conn.h"

namespace vellicor::pb {

// Writes the length word and `body` with one Writev, so concurrent writers on the same
// connection never split a frame.
merrors::Error WriteFrame(mnet::Conn& conn, std::string_view body);

// Reads one frame body into `body` (reused between calls). A length above `max_size` fails with
// "size %d is > max size %d" before any body byte is read. Memory grows with the bytes that
// actually arrive, so a large length word alone allocates little. A stream that ends inside a
// frame fails with merrors::ErrUnexpectedEOF; one that ends between frames with merrors::ErrEOF.
merrors::Error ReadFrame(mnet::Conn& conn, uint32_t max_size, std::string* body);

}  // namespace vellicor::pb
