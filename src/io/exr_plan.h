// Which part of an EXR file is read, on which path, and how, all held to the decode
// budget (io/read.h) before anything is allocated for the image.
//
// The part is the first flat one, in file order, with channels named exactly "R", "G"
// and "B"; a file without one is Invalid, its message naming what the file has
// instead. The plan counts what the read holds at its peak: the frame-sized storage,
// the two scratch bands of decoded samples, OpenEXR's tables for the part (per line and
// block, or a cached row of tiles taller than the image) and its blocks in flight (each
// as the stored bytes and the decompressor's buffers); it lowers the decoding threads
// until those fit, and refuses a part that cannot have even one block, or whose window
// needs more colour samples than the file could hold compressed. A tile description
// counts only on a tiled part, and a tiled part with a tile size of zero is Invalid.
//
// Throws Failure (io/exr_failure.h) for a part that cannot be read and OverBudget for
// one over the budget; whatever OpenEXR throws passes through.
#pragma once

#include <OpenEXR/ImfForward.h>

#include <cstddef>
#include <cstdint>

#include "io/color.h"

namespace tvx::exr {

// The data window: its top-left corner in the file's coordinates and its size.
struct Window {
  int min_x;
  int min_y;
  std::size_t width;
  std::size_t height;
};

// Half: R, G, B stored as half and read under Linear, one table load per sample.
// Float: every other transfer or storage, through f32. Legacy: the whole frame's raw
// floats, stretched at the end.
enum class ReadPath { Half, Float, Legacy };

// Rows per band: the first band is one block per thread decoding it, so that a file
// whose first blocks do not decode costs no more than those blocks, while no thread
// waits idle; later bands hold several blocks, enough to keep decompression parallel,
// within the band cap.
struct BandRows {
  std::size_t first;
  std::size_t rest;
};

struct ReadPlan {
  BandRows bands;
  int threads;  // the count OpenEXR is opened with: it keeps twice as many blocks in flight
};

struct PlannedPart {
  int index;
  Window window;
  ReadPlan plan;
};

// Legacy for LegacyMinMax; Half when the first part's R, G and B are all half and the
// transfer is Linear; Float otherwise.
ReadPath read_path_for(const Imf::MultiPartInputFile& file, Transfer transfer);

// The part to read, checked against the file's size and the budget, and its plan with
// at most `pool_threads` decoding threads.
PlannedPart plan_part(const Imf::MultiPartInputFile& file, ReadPath path, std::uint64_t file_bytes, int pool_threads);

// The plan of a part already checked by plan_part, for another thread count.
ReadPlan plan_read(const Imf::Header& header, const Window& win, ReadPath path, int pool_threads);

}  // namespace tvx::exr
