// A byte sink that echoes what it is given to standard output, one byte at a
// time.

#pragma once

#include <string_view>

#include "listing/byte_sink.h"

namespace listing {

// Echoes bytes to standard output unchanged, each byte in a `write(2)` of its
// own and nothing buffered. Keeps no state: any two behave alike.
//
// The lower-case name marks it as private to the program's run; it is the
// run's own per-byte console sink, not a test double.
class testWriter final : public ByteSink {
 public:
  // Writes the bytes of `bs` to standard output in order, one write per byte.
  // Returns the number written and, if a write failed, its error; nothing is
  // written after a failure. An empty `bs` writes nothing and returns 0.
  //
  //   testWriter{}.Write("\xC3\xA9");  // two writes: 0xC3, then 0xA9
  WriteResult Write(std::string_view bs) override;
};

}  // namespace listing
