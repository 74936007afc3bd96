#include "parallel_read.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "file.hpp"
#include "list_scanner.hpp"
#include "textio/error.hpp"
#include "workers.hpp"

namespace textio::detail {
namespace {

// Chunks of at least this much text: smaller ones cost more in hand-over than their parse.
constexpr std::size_t min_chunk_bytes = std::size_t{1} << 16;
// At most this much: the buffers of the threads stay small beside the arrays they fill.
constexpr std::size_t max_chunk_bytes = std::size_t{1} << 20;
// The first window searched for a chunk boundary; it doubles until one is found.
constexpr std::size_t boundary_window = 4096;
// With comments, a boundary must see the start of its line within this many bytes before it.
constexpr std::size_t line_window = std::size_t{1} << 16;
// Pieces in which the prefix before a fault is scanned to locate it.
constexpr std::size_t locate_piece = std::size_t{1} << 20;

bool is_value_char(char c) { return char_class(c) == char_value; }
bool is_blank(char c) { return char_class(c) == char_blank; }

// For counting: 0 a blank, 1 a character of a plain value, 2 a character that needs the full scanner
// (a comma, slash, asterisk, '#', or a control character other than a blank).
inline constexpr std::array<unsigned char, 256> count_classes = [] {
  std::array<unsigned char, 256> table{};
  for (std::size_t c = 0; c < 256; ++c) table[c] = c < 32 ? 2 : 1;
  table[' '] = table['\t'] = table['\r'] = table['\n'] = 0;
  table[','] = table['/'] = table['*'] = table['#'] = 2;
  return table;
}();

// The set bits of a 16-bit mask, in a few register operations: the x86-64 baseline has no popcnt
// instruction, and std::popcount there is a library call that cost a fifth of the counting pass.
inline unsigned bits_set16(unsigned x) {
  x = x - ((x >> 1) & 0x5555u);
  x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
  x = (x + (x >> 4)) & 0x0f0fu;
  return (x + (x >> 8)) & 0x1fu;
}

// The number of values in a text of plain values and blanks (one per run of value characters), or
// nullopt when the text holds anything else. The common case of the counting pass: sixteen bytes at a
// time where SSE2 is there (every x86-64), otherwise a byte at a time; either way several times faster
// than the scanner's field at a time.
std::optional<std::uint64_t> count_plain_values(std::string_view text) {
  std::uint64_t runs = 0;
  unsigned previous = 0;  // whether the byte before is a value character
  unsigned special = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i asterisk = _mm_set1_epi8('*');
  const __m128i hash = _mm_set1_epi8('#');
  const __m128i control = _mm_set1_epi8(0x1f);
  __m128i any_special = _mm_setzero_si128();
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i blank = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, space), _mm_cmpeq_epi8(b, line_feed)),
                                       _mm_or_si128(_mm_cmpeq_epi8(b, tab), _mm_cmpeq_epi8(b, carriage_return)));
    const __m128i below_space = _mm_cmpeq_epi8(_mm_min_epu8(b, control), b);
    any_special = _mm_or_si128(
        any_special, _mm_or_si128(_mm_andnot_si128(blank, below_space),
                                  _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, comma), _mm_cmpeq_epi8(b, slash)),
                                               _mm_or_si128(_mm_cmpeq_epi8(b, asterisk), _mm_cmpeq_epi8(b, hash)))));
    const auto value = static_cast<unsigned>(~_mm_movemask_epi8(blank)) & 0xffffu;
    runs += bits_set16(value & ~((value << 1) | previous) & 0xffffu);
    previous = value >> 15;
  }
  if (_mm_movemask_epi8(any_special) != 0) return std::nullopt;
#endif
  for (; i < text.size(); ++i) {
    const unsigned k = count_classes[static_cast<unsigned char>(text[i])];
    special |= k;
    const unsigned value = k & 1u;
    runs += value & ~previous;
    previous = value;
  }
  if ((special & 2u) != 0) return std::nullopt;
  return runs;
}

// Whether a field of a first line is a column name: it starts with a letter or '_', holds only
// printable characters, and is not a value of the array's type ("inf" is a real, not a name).
template <class T>
bool is_name(std::string_view field) {
  const char c = field.front();
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  for (const char d : field) {
    if (d < '!' || d > '~') return false;
  }
  T value{};
  std::string scratch;
  return parse_value(field.data(), field.data() + field.size(), value, scratch) != ReadStatus::ok;
}

enum class FaultKind : unsigned char { token, null_value, end_of_file, too_many };

struct Fault {
  FaultKind kind = FaultKind::token;
  ReadStatus status = ReadStatus::ok;
  std::uint64_t item = 0;  // 1-based
  std::size_t offset = 0;  // where its field starts in the text
};

// What the counting pass found in one chunk.
struct Count {
  std::uint64_t items = 0;  // elements before the chunk's stop, or in the whole chunk
  enum class Stop : unsigned char { none, slash, fault } stop = Stop::none;
  Fault fault;         // the fault of Stop::fault, its item counted within the chunk
  bool plain = false;  // the chunk holds values and blanks only
};

// The line and field (counted from 1 within its line) of the field that starts at `offset`: a scan of
// the text from `start` (the data's start, after any header) up to it, in pieces, for error reports
// only.
std::pair<std::uint64_t, std::uint64_t> locate(const TextSource& source, std::size_t start, std::size_t offset,
                                               bool comments) {
  Buffer buffer;
  std::string text;        // an unfinished field from the previous piece, then the next piece
  std::size_t at = start;  // offset of text[0]
  ScanState state;
  const std::string_view header = source.view(0, start, buffer);
  std::uint64_t line = 1 + static_cast<std::uint64_t>(std::count(header.begin(), header.end(), '\n'));
  std::uint64_t field_in_line = 0;
  const auto advance = [&](const char* from, const char* to) {
    const auto ends = static_cast<std::uint64_t>(std::count(from, to, '\n'));
    line += ends;
    if (ends != 0) field_in_line = 0;
  };
  for (;;) {
    const std::size_t read_from = at + text.size();
    const std::size_t read_to = std::min(source.size(), read_from + locate_piece);
    text.append(source.view(read_from, read_to, buffer));
    ListScanner<char, false> scanner(text.data(), text.data() + text.size(), state, comments, read_to == source.size());
    Field<char> field;
    const char* counted = text.data();
    for (;;) {
      scanner.next(field);
      // A fault lies before the slash that ends a read.
      if (field.kind == FieldKind::more || field.kind == FieldKind::end || field.kind == FieldKind::slash) break;
      advance(counted, field.first);
      counted = field.first;
      ++field_in_line;
      if (at + static_cast<std::size_t>(field.first - text.data()) >= offset) return {line, field_in_line};
    }
    if (field.kind != FieldKind::more) return {line, field_in_line};
    advance(counted, field.first);
    state = scanner.state();
    const auto keep = static_cast<std::size_t>(field.first - text.data());
    at += keep;
    text.erase(0, keep);
  }
}

std::string short_message(const Fault& fault) {
  switch (fault.kind) {
    case FaultKind::null_value: return "Null value";
    case FaultKind::end_of_file: return "End of file";
    case FaultKind::too_many: return "More values than an array holds (2147483647)";
    case FaultKind::token: break;
  }
  switch (fault.status) {
    case ReadStatus::bad_real: return "Bad real number";
    case ReadStatus::bad_infinity: return "Bad infinity";
    case ReadStatus::bad_nan: return "Bad not-a-number";
    case ReadStatus::real_out_of_range: return "Real number out of range";
    case ReadStatus::bad_integer: return "Bad integer";
    case ReadStatus::integer_overflow: return "Integer overflow";
    case ReadStatus::zero_repeat: return "Zero repeat count";
    case ReadStatus::repeat_overflow: return "Repeat count overflow";
    case ReadStatus::ok: break;
  }
  return "Unknown list input status";
}

// `start`: where the data begin (after any header).
[[noreturn]] void fail(const Fault& fault, const TextSource& source, std::size_t start, std::string_view name,
                       const ReadSettings& settings, std::source_location where) {
  if (fault.kind == FaultKind::end_of_file) throw RunTimeError("End of file", std::string(name), where);
  if (settings.annotated && fault.kind == FaultKind::too_many) {
    throw RunTimeError(short_message(fault), std::string(name) + " (item " + std::to_string(fault.item) + ")", where);
  }
  if (settings.annotated) {
    const auto [line, field] = locate(source, start, fault.offset, true);
    throw RunTimeError(short_message(fault),
                       std::string(name) + ":" + std::to_string(line) + ":" + std::to_string(field) + " (item " +
                           std::to_string(fault.item) + ")",
                       where);
  }
  switch (fault.kind) {
    case FaultKind::null_value:
      throw RunTimeError("Null value in item " + std::to_string(fault.item) + " of list input", std::string(name),
                         where);
    case FaultKind::too_many:
      throw RunTimeError("Item " + std::to_string(fault.item) + " of list input is more than an array holds",
                         std::string(name), where);
    default: break;
  }
  throw RunTimeError(status_message(fault.status, fault.item), std::string(name), where);
}

// One read of a text in chunks: plan, count, then parse into place.
template <class T>
class ChunkedRead {
 public:
  ChunkedRead(const TextSource& source, const ReadSettings& settings, bool whole)
      : source_(source),
        settings_(settings),
        whole_(whole),
        threads_(std::max(settings.threads, 1)),
        own_buffers_(threads_),
        buffers_(&own_buffers_) {}

  void share_buffers(SlotBuffers& buffers) { buffers_ = &buffers; }

  // Splits the text after any header into chunks and counts the elements of each.
  void count() {
    const std::size_t chunks = plan();
    buffers_->reserve_each(view_bytes());
    run_tasks(settings_, chunks, [&](std::int32_t slot, std::size_t c) { count_task(slot, c); });
    end_count();
  }

  // A chunk's text and the first window of the search for its end: a chunk ends at the first value end
  // after its nominal end, usually a few bytes on.
  std::size_t view_bytes() const { return step_ + boundary_window + 1; }

  // The counting pass in parts, for reads that share their tasks with others: plan() gives the chunks,
  // count_task counts one, end_count combines them once all are counted.
  std::size_t plan() {
    start_ = settings_.annotated ? first_data() : 0;
    const std::size_t start = start_;
    const std::size_t length = source_.size() - start;
    std::size_t step = settings_.chunk_bytes;
    if (step == 0) {
      step = std::clamp(length / (4 * static_cast<std::size_t>(threads_)), min_chunk_bytes, max_chunk_bytes);
    }
    const std::size_t chunks = std::max<std::size_t>(1, (length + step - 1) / step);
    // Chunk c runs from the first boundary at or after its nominal start to the next chunk's; it is
    // empty when there is none before the next nominal start. Each task finds both of its own ends.
    chunks_.assign(chunks, Chunk{});
    step_ = step;
    return chunks;
  }

  void count_task(std::int32_t slot, std::size_t c) {
    Chunk& chunk = chunks_[c];
    const std::size_t nominal = start_ + c * step_;
    const std::size_t next = std::min(source_.size(), nominal + step_);
    chunk.first = c == 0 ? start_ : boundary_after(nominal, next, start_, buffer(slot));
    if (chunk.first == std::string_view::npos) {
      chunk.first = 0;  // empty
      return;
    }
    chunk.last = c + 1 == chunks_.size() ? source_.size() : boundary_after(next, source_.size(), start_, buffer(slot));
    if (chunk.last == std::string_view::npos) chunk.last = source_.size();
    count_chunk(c, buffer(slot));
  }

  void end_count() {
    // The elements before the first stop decide everything after.
    const std::size_t chunks = chunks_.size();
    std::uint64_t first_item = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
      chunks_[c].first_item = first_item;
      first_item += chunks_[c].count.items;
      if (chunks_[c].count.stop != Count::Stop::none) {
        stop_ = chunks_[c].count;
        stop_.fault.item += chunks_[c].first_item;
        chunks_.resize(c + 1);
        break;
      }
    }
    available_ = first_item;
  }

  // Where the data begin, after any header.
  std::size_t start() const { return start_; }

  // Elements before the first slash or fault (or the end).
  std::uint64_t available() const { return available_; }
  bool ended_by_slash() const { return stop_.stop == Count::Stop::slash; }
  std::optional<Fault> stop_fault() const {
    if (stop_.stop != Count::Stop::fault) return std::nullopt;
    return stop_.fault;
  }

  // Parses the first `limit` elements into `values` (nullptr: only checks them); the first fault met.
  std::optional<Fault> parse(T* values, std::uint64_t limit) {
    run_tasks(settings_, begin_parse(values, limit), [&](std::int32_t slot, std::size_t c) { parse_task(slot, c); });
    return end_parse();
  }

  // The parsing pass in parts, as the counting pass: begin_parse gives the chunks, parse_task parses
  // one, end_parse gives the first fault once all are done.
  std::size_t begin_parse(T* values, std::uint64_t limit) {
    values_ = values;
    limit_ = limit;
    faults_.assign(chunks_.size(), std::nullopt);
    first_faulty_.store(chunks_.size(), std::memory_order_relaxed);
    parsed_ = 0;
    return chunks_.size();
  }

  void parse_task(std::int32_t slot, std::size_t c) {
    // Chunks after a faulty one cannot hold the first fault.
    if (c > first_faulty_.load(std::memory_order_relaxed) || chunks_[c].first_item >= limit_) return;
    faults_[c] = parse_chunk(c, values_, limit_, buffer(slot));
    if (settings_.progress) {
      const std::lock_guard lock(reporting_);
      settings_.progress(static_cast<double>(++parsed_) / static_cast<double>(chunks_.size()));
    }
    if (faults_[c]) {
      std::size_t seen = first_faulty_.load(std::memory_order_relaxed);
      while (c < seen && !first_faulty_.compare_exchange_weak(seen, c, std::memory_order_relaxed)) {
      }
    }
  }

  std::optional<Fault> end_parse() const {
    for (const std::optional<Fault>& fault : faults_) {
      if (fault) return fault;
    }
    return std::nullopt;
  }

 private:
  struct Chunk {
    std::size_t first = 0;  // text offsets
    std::size_t last = 0;
    Count count;
    std::uint64_t first_item = 0;  // elements before the chunk
  };

  Buffer& buffer(std::int32_t slot) { return (*buffers_)[slot]; }

  ScanState start_state(std::size_t c) const { return c == 0 ? ScanState{} : after_value_end; }

  // Where the data start: after the header line, if the text has one.
  std::size_t first_data() {
    Buffer& buffer = (*buffers_)[0];
    for (std::size_t window = boundary_window;; window *= 2) {
      const std::size_t last = std::min(source_.size(), window);
      const std::optional<std::size_t> end = header_end<T>(source_.view(0, last, buffer), last == source_.size());
      if (end) return *end;
    }
  }

  // The first chunk boundary p in [from, limit): the text before p ends a value and the character at p
  // does not continue it (with comments, outside a comment line whose start lies within line_window).
  // npos when there is none. Read in growing windows: a boundary is usually a few bytes away.
  std::size_t boundary_after(std::size_t from, std::size_t limit, std::size_t floor, Buffer& buffer) const {
    const std::size_t back = settings_.annotated ? line_window : 1;
    std::size_t lo = from - std::min(back, from - floor);
    bool line_known = lo == floor;  // the header's end and the text's start are line starts
    bool in_comment = false;
    bool line_blank = true;
    for (std::size_t window = boundary_window; lo + 1 < std::min(limit + 1, source_.size()); window *= 2) {
      const std::size_t hi = std::min({limit + 1, source_.size(), std::max(from, lo) + window});
      const std::string_view text = source_.view(lo, hi, buffer);
      for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t p = lo + i;
        if (p >= from && i > 0 && is_value_char(text[i - 1]) && !is_value_char(text[i]) &&
            (!settings_.annotated || (line_known && !in_comment))) {
          return p;
        }
        const char c = text[i];
        if (c == '\n') {
          line_known = true;
          in_comment = false;
          line_blank = true;
        } else if (line_blank && !is_blank(c)) {
          line_blank = false;
          in_comment = c == '#';
        }
      }
      // The next window starts at this one's last character, which the test above needs again (the
      // line state does not change when a character is scanned twice).
      lo = hi - 1;
    }
    return std::string_view::npos;
  }

  void count_chunk(std::size_t c, Buffer& buffer) {
    Chunk& chunk = chunks_[c];
    const std::string_view text = source_.view(chunk.first, chunk.last, buffer);
    if (const std::optional<std::uint64_t> items = count_plain_values(text)) {
      chunk.count.items = *items;
      chunk.count.plain = true;
      return;
    }
    ListScanner<T, false> scanner(text.data(), text.data() + text.size(), start_state(c), settings_.annotated);
    Field<T> field;
    Count& count = chunk.count;
    for (;;) {
      scanner.next(field);
      const std::size_t offset = chunk.first + static_cast<std::size_t>(field.first - text.data());
      if (field.kind == FieldKind::end) return;
      if (field.kind == FieldKind::slash) {
        count.stop = Count::Stop::slash;
        return;
      }
      if (field.status != ReadStatus::ok || (whole_ && field.kind == FieldKind::nulls)) {
        count.stop = Count::Stop::fault;
        count.fault = {field.status != ReadStatus::ok ? FaultKind::token : FaultKind::null_value, field.status,
                       count.items + 1, offset};
        return;
      }
      count.items += field.repeat;
    }
  }

  std::optional<Fault> parse_chunk(std::size_t c, T* values, std::uint64_t limit, Buffer& buffer) {
    const Chunk& chunk = chunks_[c];
    const std::string_view text = source_.view(chunk.first, chunk.last, buffer);
    std::uint64_t i = chunk.first_item;
    const std::uint64_t last = std::min(limit, chunk.first_item + chunk.count.items);
    const char* p = text.data();
    const char* const end = text.data() + text.size();
    if (chunk.count.plain) {
      // Values and blanks only: every field is a value, which the scanner too would first try to
      // parse so. A value that needs the full rules leaves the rest to the scanner (no comma, comment or
      // line start matters after it: the chunk holds none of their characters).
      while (i < last) {
        while (p != end && char_class(*p) == char_blank) ++p;
        T value;
        const char* stop = parse_plain_value(p, end, value);
        if (stop == nullptr) break;
        if (values != nullptr) values[i] = value;
        p = stop;
        ++i;
      }
      if (i == last) return std::nullopt;
    }
    ListScanner<T> scanner(p, end, i == chunk.first_item ? start_state(c) : after_value_end, settings_.annotated);
    Field<T> field;
    while (i < last) {
      scanner.next(field);
      if (field.status != ReadStatus::ok) {
        return Fault{FaultKind::token, field.status, i + 1,
                     chunk.first + static_cast<std::size_t>(field.first - text.data())};
      }
      const std::uint64_t n = std::min<std::uint64_t>(field.repeat, last - i);
      // Counted fields only: values and (in a fixed read) nulls, which keep the elements' content.
      if (field.kind == FieldKind::values && values != nullptr) std::fill_n(values + i, n, field.value);
      i += n;
    }
    return std::nullopt;
  }

  const TextSource& source_;
  const ReadSettings& settings_;
  bool whole_;
  std::int32_t threads_;
  SlotBuffers own_buffers_;
  SlotBuffers* buffers_;
  std::vector<Chunk> chunks_;
  std::size_t step_ = 0;
  Count stop_;
  std::uint64_t available_ = 0;
  std::size_t start_ = 0;
  // The parsing pass under way.
  T* values_ = nullptr;
  std::uint64_t limit_ = 0;
  std::vector<std::optional<Fault>> faults_;
  std::atomic<std::size_t> first_faulty_{0};
  std::mutex reporting_;
  std::size_t parsed_ = 0;  // under reporting_
};

}  // namespace

std::string status_message(ReadStatus status, std::uint64_t item) {
  const std::string n = std::to_string(item);
  switch (status) {
    case ReadStatus::bad_real: return "Bad real number in item " + n + " of list input";
    case ReadStatus::bad_infinity: return "Bad infinity in item " + n + " of list input";
    case ReadStatus::bad_nan: return "Bad not-a-number in item " + n + " of list input";
    case ReadStatus::real_out_of_range: return "Real number out of range in item " + n + " of list input";
    case ReadStatus::bad_integer: return "Bad integer for item " + n + " in list input";
    case ReadStatus::integer_overflow: return "Integer overflow while reading item " + n;
    case ReadStatus::zero_repeat: return "Zero repeat count in item " + n + " of list input";
    case ReadStatus::repeat_overflow: return "Repeat count overflow in item " + n + " of list input";
    case ReadStatus::ok: break;
  }
  return "Unknown list input status in item " + n;
}

void SlotBuffers::reserve_each(std::size_t size) {
  if (size == 0) return;
  // Page-aligned slices: no two threads write the same page.
  constexpr std::size_t page = 4096;
  const std::size_t slice = (size + page - 1) / page * page;
  blocks_.push_back(std::make_unique_for_overwrite<char[]>(slice * buffers_.size() + page));
  char* const block = blocks_.back().get();
  char* const first = block + (page - reinterpret_cast<std::uintptr_t>(block) % page) % page;
  for (std::size_t b = 0; b < buffers_.size(); ++b) buffers_[b].lend(first + b * slice, slice);
}

std::string_view FileSource::view(std::size_t first, std::size_t last, Buffer& buffer) const {
  char* data = buffer.reserve(last - first);
  const std::size_t got = read_at(fd_, data, last - first, first, path_, where_);
  if (got != last - first) throw RunTimeError("The file became shorter while it was read", path_, where_);
  return {data, got};
}

template <class T>
std::optional<std::size_t> header_end(std::string_view text, bool complete) {
  std::size_t p = 0;
  for (;;) {
    // Blank and comment lines before the first line of data or names.
    while (p != text.size() && is_blank(text[p])) ++p;
    if (p == text.size()) return complete ? std::optional<std::size_t>(0) : std::nullopt;
    if (text[p] != '#') break;
    const std::size_t line_end = text.find('\n', p);
    if (line_end == std::string_view::npos) return complete ? std::optional<std::size_t>(0) : std::nullopt;
    p = line_end + 1;
  }
  // Fields of the line, split at blanks and commas.
  for (;;) {
    while (p != text.size() && text[p] != '\n' && (is_blank(text[p]) || text[p] == ',')) ++p;
    if (p == text.size() || text[p] == '\n') {
      if (p == text.size() && !complete) return std::nullopt;
      return p == text.size() ? p : p + 1;
    }
    std::size_t q = p;
    while (q != text.size() && !is_blank(text[q]) && text[q] != ',') {
      if (text[q] < '!' || text[q] > '~') return 0;  // no name holds it, whatever follows
      ++q;
    }
    if (q == text.size() && !complete) return std::nullopt;
    if (!is_name<T>(text.substr(p, q - p))) return 0;
    p = q;
  }
}

namespace {

// What decides a fixed read of `count` elements once both passes are done: throws its error, if any.
template <class T>
void end_fixed(const ChunkedRead<T>& read, const std::optional<Fault>& parsed, std::uint64_t count,
               const TextSource& source, std::string_view name, const ReadSettings& settings,
               std::source_location where) {
  if (parsed) fail(*parsed, source, read.start(), name, settings, where);
  if (read.available() >= count || read.ended_by_slash()) return;
  if (const std::optional<Fault> fault = read.stop_fault()) fail(*fault, source, read.start(), name, settings, where);
  fail(Fault{FaultKind::end_of_file, ReadStatus::ok, read.available() + 1, source.size()}, source, read.start(), name,
       settings, where);
}

template <class T>
class FixedSharedRead final : public SharedRead {
 public:
  FixedSharedRead(const TextSource& source, std::string name, std::span<T> values, const ReadSettings& settings,
                  std::source_location where)
      : source_(source),
        name_(std::move(name)),
        values_(values),
        settings_(settings),
        where_(where),
        read_(source, settings, false) {}
  void share_buffers(SlotBuffers& buffers) override { read_.share_buffers(buffers); }
  std::size_t plan() override { return read_.plan(); }
  std::size_t view_bytes() const override { return read_.view_bytes(); }
  void count(std::int32_t slot, std::size_t chunk) override { read_.count_task(slot, chunk); }
  std::size_t parse_chunks() override {
    read_.end_count();
    // Reading stops once the last element is assigned: nothing after it is examined.
    return read_.begin_parse(values_.data(), std::min<std::uint64_t>(values_.size(), read_.available()));
  }
  void parse(std::int32_t slot, std::size_t chunk) override { read_.parse_task(slot, chunk); }
  void finish() override { end_fixed(read_, read_.end_parse(), values_.size(), source_, name_, settings_, where_); }

 private:
  const TextSource& source_;
  std::string name_;
  std::span<T> values_;
  const ReadSettings& settings_;
  std::source_location where_;
  ChunkedRead<T> read_;
};

}  // namespace

template <class T>
void read_fixed(const TextSource& source, std::string_view name, std::span<T> values, const ReadSettings& settings,
                std::source_location where) {
  ChunkedRead<T> read(source, settings, false);
  read.count();
  const std::uint64_t count = values.size();
  // Reading stops once the last element is assigned: nothing after it is examined.
  const std::optional<Fault> fault = read.parse(values.data(), std::min(count, read.available()));
  end_fixed(read, fault, count, source, name, settings, where);
}

template <class T>
std::unique_ptr<SharedRead> shared_fixed_read(const TextSource& source, std::string_view name, std::span<T> values,
                                              const ReadSettings& settings, std::source_location where) {
  return std::make_unique<FixedSharedRead<T>>(source, std::string(name), values, settings, where);
}

std::vector<std::exception_ptr> read_together(std::span<SharedRead* const> reads, const ReadSettings& settings) {
  std::vector<std::exception_ptr> failures(reads.size());
  std::vector<std::size_t> first_task(reads.size() + 1, 0);  // tasks of the reads before each
  std::vector<std::atomic<bool>> failed(reads.size());
  std::mutex failing;
  // One pass over the chunks of every read, read by read in order; a read that fails skips the rest
  // of its tasks, and the others go on.
  const auto pass = [&](const std::function<void(SharedRead&, std::int32_t, std::size_t)>& task) {
    run_tasks(settings, first_task.back(), [&](std::int32_t slot, std::size_t index) {
      const auto r = static_cast<std::size_t>(std::upper_bound(first_task.begin(), first_task.end(), index) -
                                              first_task.begin() - 1);
      if (failed[r].load(std::memory_order_relaxed)) return;
      try {
        task(*reads[r], slot, index - first_task[r]);
      } catch (...) {
        const std::lock_guard lock(failing);
        if (!failures[r]) failures[r] = std::current_exception();
        failed[r].store(true, std::memory_order_relaxed);
      }
    });
  };
  const auto tasks = [&](const std::function<std::size_t(SharedRead&)>& chunks) {
    for (std::size_t r = 0; r < reads.size(); ++r) {
      std::size_t n = 0;
      if (!failed[r].load(std::memory_order_relaxed)) {
        try {
          n = chunks(*reads[r]);
        } catch (...) {
          failures[r] = std::current_exception();
          failed[r].store(true, std::memory_order_relaxed);
        }
      }
      first_task[r + 1] = first_task[r] + n;
    }
  };
  SlotBuffers buffers(settings.threads);
  for (SharedRead* read : reads) read->share_buffers(buffers);
  tasks([](SharedRead& read) { return read.plan(); });
  std::size_t view_bytes = 0;
  for (std::size_t r = 0; r < reads.size(); ++r) {
    if (!failed[r].load(std::memory_order_relaxed)) view_bytes = std::max(view_bytes, reads[r]->view_bytes());
  }
  buffers.reserve_each(view_bytes);
  pass([](SharedRead& read, std::int32_t slot, std::size_t chunk) { read.count(slot, chunk); });
  tasks([](SharedRead& read) { return read.parse_chunks(); });
  pass([](SharedRead& read, std::int32_t slot, std::size_t chunk) { read.parse(slot, chunk); });
  for (std::size_t r = 0; r < reads.size(); ++r) {
    if (failed[r].load(std::memory_order_relaxed)) continue;
    try {
      reads[r]->finish();
    } catch (...) {
      failures[r] = std::current_exception();
    }
  }
  return failures;
}

template <class T>
Values<T> read_whole(const TextSource& source, std::string_view name, const ReadSettings& settings,
                     std::source_location where) {
  ChunkedRead<T> read(source, settings, true);
  read.count();
  if (read.available() > max_values) {
    // Refused before anything is stored, unless a fault comes first.
    if (const std::optional<Fault> fault = read.parse(nullptr, max_values))
      fail(*fault, source, read.start(), name, settings, where);
    fail(Fault{FaultKind::too_many, ReadStatus::ok, max_values + 1, 0}, source, read.start(), name, settings, where);
  }
  Values<T> values(static_cast<std::size_t>(read.available()));
  if (const std::optional<Fault> fault = read.parse(values.data(), read.available())) {
    fail(*fault, source, read.start(), name, settings, where);
  }
  if (const std::optional<Fault> fault = read.stop_fault()) fail(*fault, source, read.start(), name, settings, where);
  return values;
}

template std::optional<std::size_t> header_end<double>(std::string_view, bool);
template std::optional<std::size_t> header_end<std::int32_t>(std::string_view, bool);
template void read_fixed<double>(const TextSource&, std::string_view, std::span<double>, const ReadSettings&,
                                 std::source_location);
template void read_fixed<std::int32_t>(const TextSource&, std::string_view, std::span<std::int32_t>,
                                       const ReadSettings&, std::source_location);
template std::unique_ptr<SharedRead> shared_fixed_read<double>(const TextSource&, std::string_view, std::span<double>,
                                                               const ReadSettings&, std::source_location);
template std::unique_ptr<SharedRead> shared_fixed_read<std::int32_t>(const TextSource&, std::string_view,
                                                                     std::span<std::int32_t>, const ReadSettings&,
                                                                     std::source_location);
template Values<double> read_whole<double>(const TextSource&, std::string_view, const ReadSettings&,
                                           std::source_location);
template Values<std::int32_t> read_whole<std::int32_t>(const TextSource&, std::string_view, const ReadSettings&,
                                                       std::source_location);

}  // namespace textio::detail
