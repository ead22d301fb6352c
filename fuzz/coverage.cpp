// Edge coverage for libFuzzer from GCC's own instrumentation.
//
// GCC compiles the code under test with -fsanitize-coverage=trace-pc, which calls
// __sanitizer_cov_trace_pc() at the start of every basic block. libFuzzer no longer reads that
// callback itself, but it does read any counters placed in the section
// "__libfuzzer_extra_counters". Here each call hashes the pair (previous block, this block) into
// one of those counters, the way AFL counts edges, so libFuzzer sees new edges and new hit
// counts as new coverage. The comparison callbacks of -fsanitize-coverage=trace-cmp are
// libFuzzer's own.
//
// This file itself is compiled without coverage instrumentation (see fuzz/CMakeLists.txt): the
// callback must not call itself.
#include <cstddef>
#include <cstdint>

namespace {
constexpr std::size_t kSlots = std::size_t{1} << 16;
thread_local std::uintptr_t previous_block = 0;
}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used))
std::uint8_t telvaro_fuzz_edges[kSlots];

__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  const auto block = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uint8_t& counter = telvaro_fuzz_edges[(block ^ previous_block) & (kSlots - 1)];
  counter = static_cast<std::uint8_t>(counter + 1);
  previous_block = block >> 1;
}

// GCC also reports comparisons of floating-point numbers, which libFuzzer has no use for.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
