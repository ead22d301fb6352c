/*
 * Answers every call with the same failure, its text copied from kUnsupported; both arguments stay
 * unused.
 */
#include "ffmpeginstall/ffmpeginstall.hpp"

namespace telvaro::ffmpeginstall {

core::Result<Installed> install(const core::Context& /*ctx*/, const std::string& /*target*/) {
  return core::fail(std::string(kUnsupported));
}

}  // namespace telvaro::ffmpeginstall
