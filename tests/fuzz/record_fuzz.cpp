// libFuzzer target for run.json's reader. Besides crashes and sanitizer reports it traps on an error
// report that is not one line, and on a record the reader takes whose written form does not read back
// to the same text (the writer and the reader must agree on every field).

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_files.hpp"
#include "textio/error.hpp"
#include "vorpel/import/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const vorpel::import::RunRecord record = vorpel::import::parse_record(text, "run.json");
    const std::string written = vorpel::import::record_text(record);
    if (vorpel::import::record_text(vorpel::import::parse_record(written, "written")) != written) __builtin_trap();
  } catch (const textio::RunTimeError& error) {
    vorpel_fuzz::check_message(error);
    if (error.path() == "written") __builtin_trap();
  }
  return 0;
}
