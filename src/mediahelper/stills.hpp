#pragma once
// Preview images of a video as ffmpeg makes them with
// `-ss POS -i VIDEO -frames:v 1 -vf scale=WIDTH:-2 -q:v 3 OUT.jpg`: for each position, seek to
// the nearest key frame before it, decode up to the first picture at or after it, scale it to
// `width` and an even height that keeps the picture's shape, and write it as a JPEG of that
// quality into the matching output file.

#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace telvaro::mediahelper {

core::Result<void> make_stills(core::Fd video, const std::vector<double>& positions,
                               std::int32_t width, std::span<const core::Fd> outputs);

}  // namespace telvaro::mediahelper
