#pragma once
// Output files that appear whole or not at all.

#include <string>
#include <vector>

namespace vorpel::cli {

struct OutputFile {
  std::string path;    // "-" is standard output
  std::string option;  // the option that named it, for error reports
  std::string content;
};

// Writes every output, or replaces none of them:
// 1. each regular file (new, or an existing one, reached through symbolic links, which stay) gets its
//    whole content in a temporary file beside it, with the permissions of the file it replaces;
// 2. then standard output and the destinations that are no regular file (a character device, a FIFO,
//    a socket, or a file reached through /proc's descriptor links such as /dev/stdout) are written
//    directly; such a node is never replaced;
// 3. only then are the temporary files renamed into place, with their folders locked (flock), so that
//    two runs writing the same files leave one run's set, never a mix.
// An existing file the user may not write is not replaced (as cp without --force; for the superuser,
// a file without any write permission bit). A failure before step 3 removes every temporary file.
// Failures throw textio::RunTimeError naming the option (standard output's as "standard output"); a
// reader that went away from a pipe ends the process by SIGPIPE as it would any filter
// (textio::BrokenPipe when the signal is ignored), after the clean-up.
void write_outputs(const std::vector<OutputFile>& files);

// True when `a` and `b` name the same existing file (through links or different spellings).
bool same_file(const std::string& a, const std::string& b);

// True when `path` exists and is no regular file or folder (a device, a FIFO, a socket): written into,
// never replaced.
bool is_special_file(const std::string& path);

}  // namespace vorpel::cli
