#include "textio/output.hpp"

#include <iostream>

namespace textio {
namespace {
std::ostream* current_stream = nullptr;
}

std::ostream& report_stream() { return current_stream != nullptr ? *current_stream : std::cout; }

void emit(std::string_view line) { report_stream() << line; }

ScopedCapture::ScopedCapture() : previous_(current_stream) { current_stream = &buffer_; }

ScopedCapture::~ScopedCapture() { current_stream = previous_; }

}  // namespace textio
