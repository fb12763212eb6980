// Encoding and decoding one 64 KiB value piece (CRC-32, Chunk, Segment) against the floor of
// what any encoding of it must do: copy the bytes once and checksum them once; and our CRC-32
// (pb::Crc32, ISA-L's where the processor has carry-less multiplication) beside ISA-L called
// directly and zlib's table CRC over the same piece. Prints each figure and the ratios.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <isa-l/crc.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <string>

#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/wire.h"

namespace vellicor::pb {
namespace {

constexpr size_t kPiece = kMaxSegmentValueSize;

std::string Piece() {
  std::string out(kPiece, '\0');
  uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void BM_EncodePiece(benchmark::State& state) {
  std::string buf = Piece();
  for (auto _ : state) {
    Rpc::Chunk chunk;
    FillChunk(&chunk, kPiece, std::move(buf), 4 * kPiece, 42);
    auto body = EncodeSegment(7, chunk, true);
    buf = std::move(*chunk.mutable_value());
    benchmark::DoNotOptimize(body->data());
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
}

// What the server pays per piece when it writes the piece from its read buffer: the checksum
// and the encoded head and tail around the piece, no copy of the piece.
void BM_EncodePieceFrame(benchmark::State& state) {
  const std::string buf = Piece();
  for (auto _ : state) {
    Rpc::Chunk chunk;
    FillChunkBeside(&chunk, kPiece, buf, 4 * kPiece, 42);
    auto frame = EncodePieceFrame(7, chunk, Rpc::Chunk::kValueFieldNumber, buf, true);
    benchmark::DoNotOptimize(frame->bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
}

// The frame body of a middle piece as a client sends it.
std::string ChunkSegment() {
  Rpc::Chunk chunk;
  FillChunk(&chunk, kPiece, Piece(), 4 * kPiece, 42);
  return *EncodeSegment(7, chunk, true);
}

void BM_DecodePiece(benchmark::State& state) {
  const std::string body = ChunkSegment();
  for (auto _ : state) {
    Rpc::Segment segment;
    Rpc::Chunk out;
    if (DecodeSegment(Bytes(body), &segment) || UnpackPayload(segment, &out) ||
        Crc32(out.value()) != out.checksum()) {
      state.SkipWithError("piece did not decode");
      break;
    }
    benchmark::DoNotOptimize(out.value().data());
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
}

// What the server pays per received piece when the chunk is read in place from the segment.
void BM_DecodePieceView(benchmark::State& state) {
  const std::string body = ChunkSegment();
  for (auto _ : state) {
    Rpc::Segment segment;
    Rpc::Chunk scratch;
    ChunkView out;
    if (DecodeSegment(Bytes(body), &segment) || UnpackChunkView(segment, &scratch, &out) ||
        Crc32(out.value) != out.checksum) {
      state.SkipWithError("piece did not decode");
      break;
    }
    benchmark::DoNotOptimize(out.value.data());
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
}

void BM_Memcpy(benchmark::State& state) {
  const std::string src = Piece();
  std::string dst(kPiece, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kPiece);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
}

void BM_ZlibCrc32(benchmark::State& state) {
  const std::string src = Piece();
  for (auto _ : state) {
    uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(src.data()), src.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
}

void BM_IsalCrc32(benchmark::State& state) {
  const std::string src = Piece();
  if (crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(src.data()), src.size()) !=
      Crc32(src)) {
    state.SkipWithError("ISA-L's checksum differs from pb::Crc32's");
    return;
  }
  for (auto _ : state) {
    uint32_t crc =
        crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(src.data()), src.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
}

// pb::Crc32, by each method the processor runs (Crc32 itself uses the first).
void BM_Crc32Method(benchmark::State& state, Crc32Method method) {
  if (!Crc32Supports(method)) {
    state.SkipWithError("not supported here");
    return;
  }
  const std::string src = Piece();
  for (auto _ : state) {
    uint32_t crc = Crc32UpdateWith(method, 0, src.data(), src.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * kPiece);
}

void BM_Crc32(benchmark::State& state) { BM_Crc32Method(state, Crc32BestMethod()); }

BENCHMARK(BM_EncodePiece);
BENCHMARK(BM_EncodePieceFrame);
BENCHMARK(BM_DecodePiece);
BENCHMARK(BM_DecodePieceView);
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_ZlibCrc32);
BENCHMARK(BM_IsalCrc32);
BENCHMARK(BM_Crc32);
BENCHMARK_CAPTURE(BM_Crc32Method, isal, Crc32Method::kIsal);
BENCHMARK_CAPTURE(BM_Crc32Method, table, Crc32Method::kTable);

// Keeps each benchmark's CPU time per iteration (less disturbed by other load than wall time)
// for the ratios printed at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        ns_per_op[run.benchmark_name()] = run.cpu_accumulated_time * 1e9 / run.iterations;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns_per_op;
};

}  // namespace
}  // namespace vellicor::pb

int main(int argc, char** argv) {
  using vellicor::pb::RecordingReporter;
  constexpr double kPieceBytes = vellicor::pb::kPiece;
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.ns_per_op;
  if (t.count("BM_EncodePiece") && t.count("BM_EncodePieceFrame") && t.count("BM_DecodePiece") &&
      t.count("BM_DecodePieceView") && t.count("BM_Memcpy") && t.count("BM_ZlibCrc32") &&
      t.count("BM_Crc32")) {
    const double floor = t["BM_Memcpy"] + t["BM_Crc32"];
    fmt::print(
        "\n64 KiB piece: encode {:.0f} ns, decode {:.0f} ns, memcpy {:.0f} ns, crc32 {:.0f} ns "
        "(zlib {:.0f} ns)\n",
        t["BM_EncodePiece"], t["BM_DecodePiece"], t["BM_Memcpy"], t["BM_Crc32"], t["BM_ZlibCrc32"]);
    static constexpr const char* kNames[] = {"isal", "table"};
    fmt::print("crc32 ({}): {:.1f} GB/s, zlib {:.1f} GB/s, ratio zlib / pb::Crc32: {:.1f}\n",
               kNames[static_cast<int>(vellicor::pb::Crc32BestMethod())],
               kPieceBytes / t["BM_Crc32"], kPieceBytes / t["BM_ZlibCrc32"],
               t["BM_ZlibCrc32"] / t["BM_Crc32"]);
    if (t.count("BM_IsalCrc32")) {
      fmt::print(
          "crc32 of 64 KiB, side by side: pb::Crc32 {:.1f} GB/s, ISA-L {:.1f} GB/s, zlib {:.1f} "
          "GB/s; ISA-L / pb::Crc32: {:.2f}\n",
          kPieceBytes / t["BM_Crc32"], kPieceBytes / t["BM_IsalCrc32"],
          kPieceBytes / t["BM_ZlibCrc32"], t["BM_Crc32"] / t["BM_IsalCrc32"]);
    }
    for (const char* m : {"isal", "table"}) {
      const std::string name = fmt::format("BM_Crc32Method/{}", m);
      if (t.count(name)) fmt::print("crc32 {}: {:.1f} GB/s\n", m, kPieceBytes / t[name]);
    }
    fmt::print("ratio encode / (memcpy + crc32): {:.2f}\n", t["BM_EncodePiece"] / floor);
    fmt::print("ratio encode beside the piece / crc32: {:.2f} ({:.0f} ns)\n",
               t["BM_EncodePieceFrame"] / t["BM_Crc32"], t["BM_EncodePieceFrame"]);
    fmt::print("ratio decode / (memcpy + crc32): {:.2f}\n", t["BM_DecodePiece"] / floor);
    fmt::print("ratio decode in place / (memcpy + crc32): {:.2f} ({:.0f} ns)\n",
               t["BM_DecodePieceView"] / floor, t["BM_DecodePieceView"]);
  }
  benchmark::Shutdown();
  return 0;
}
