#pragma once
// Where report lines go. Everything the engine and the driver print passes through report_stream(),
// standard output by default; tests capture it with ScopedCapture.

#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace textio {

std::ostream& report_stream();

// Writes one finished line (it must already end in '\n') to the report stream.
void emit(std::string_view line);

// Redirects the report stream into a string for the lifetime of the object.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::ostream* previous_;
};

}  // namespace textio
