/*
 * Turns a thrown failure into text on standard error and an exit status. A RunTimeError keeps its
 * message, path and source place apart, and report() joins them when guarded_main catches it.
 * Exceptions other than the three types caught there pass through to its caller.
 */
#include "textio/error.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>
#include <string_view>

#include "textio/output.hpp"

namespace textio {

RunTimeError::RunTimeError(const std::string& message, std::string path, std::source_location where)
    : std::runtime_error(message), message_(message), path_(std::move(path)), where_(where) {}

std::string relative_source_name(const char* file_name) {
  std::string_view name(file_name);
  constexpr std::string_view root = VORPEL_SOURCE_ROOT;
  // A name outside the root stays whole; with root "/w/", "/w/driver/main.cpp" becomes
  // "driver/main.cpp".
  if (name.substr(0, root.size()) == root) name.remove_prefix(root.size());
  return std::string(name);
}

std::string RunTimeError::report() const {
  std::string text =
      relative_source_name(where_.file_name()) + ":" + std::to_string(where_.line()) + ": run-time error: ";
  if (!path_.empty()) text += path_ + ": ";
  text += message_;
  text += '\n';
  return text;
}

int guarded_main(const std::function<void()>& body) {
  try {
    body();
    // Inside the try, so that output lost at the last flush reaches the handlers below instead of
    // returning exit_success.
    finish_standard_output();
    return exit_success;
  } catch (const BrokenPipe&) {
    return exit_runtime_error;  // the reader went away: nothing to tell it
  } catch (const RunTimeError& error) {
    std::cout.flush();
    std::cerr << error.report() << std::flush;
    return exit_runtime_error;
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    // operator new reports no errno of its own; exhaustion of memory is ENOMEM.
    std::cerr << "Operating system error: " << std::strerror(ENOMEM) << '\n'
              << "Memory allocation failed\n"
              << std::flush;
    return exit_out_of_memory;
  }
}

}  // namespace textio
