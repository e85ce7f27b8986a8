// The interface of anything that takes bytes: the sink `RankPrinter` writes to.

#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

namespace listing {

// What a `ByteSink::Write` call took: the number of bytes, and the error that
// stopped it (empty when all bytes were taken). A result may not be dropped
// unseen.
struct [[nodiscard]] WriteResult {
  std::size_t count = 0;
  std::error_code error;
};

// Passed by reference: a sink is copied or moved only as the type that
// implements it, never through this interface, so none is cut down to it.
class ByteSink {
 public:
  virtual ~ByteSink() = default;

  // Takes `bs`. Returns how many of its bytes were taken; fewer than
  // `bs.size()` only together with an error, which then says why.
  virtual WriteResult Write(std::string_view bs) = 0;

 protected:
  ByteSink() = default;
  ByteSink(const ByteSink&) = default;
  ByteSink(ByteSink&&) = default;
  ByteSink& operator=(const ByteSink&) = default;
  ByteSink& operator=(ByteSink&&) = default;
};

}  // namespace listing
