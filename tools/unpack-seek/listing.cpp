// unpack-seek --list (and unpack-files --list): the table (columns as wide
// as their widest entry, numbers right-aligned, the text column last) and
// the JSON document. Streams and blocks are numbered from 1, blocks across
// the whole file. Every offset says what it counts from: a file offset
// from the file's first byte (compressed) or from the first byte of the
// whole file's decoded bytes (uncompressed: what unpack-seek FILE OFFSET
// takes), a stream offset from its stream's first byte or first decoded
// byte. A block's "compressed" size is its Unpadded Size (Block Header,
// data and Check field; the Block Padding of at most three bytes is left
// out), as the Index records it.
//
// Checkpoint indexes, once a file can have one, are listed here too: a
// line per file after the blocks, and a "checkpoints" member in its JSON.
#include "listing.h"

#include <cinttypes>
#include <cstring>

#include "unpack_decoder_c.h"

namespace unpack_seek_tool {

namespace {

using unpack::DecodeStatus;
using unpack::SeekBlock;
using unpack::SeekBlockHeader;
using unpack::SeekReader;
using unpack::SeekStream;

// A cell's text held by value, so it can be returned and reused without allocation. The largest
// 64-bit number has 20 digits and fits with its terminator.
struct Text {
  char s[32];
};

Text number(uint64_t value) {
  Text t;
  std::snprintf(t.s, sizeof t.s, "%" PRIu64, value);
  return t;
}

// Compressed over uncompressed, as a fraction; "-" when nothing is decoded.
Text ratio(uint64_t compressed, uint64_t uncompressed) {
  Text t;
  if (uncompressed == 0) {
    std::strcpy(t.s, "-");
  } else {
    // The worst case, a 20-digit quotient with point and three decimals, is 24 characters. As an
    // example, 1500 over 4000 prints 0.375.
    std::snprintf(t.s, sizeof t.s, "%.3f", static_cast<double>(compressed) / static_cast<double>(uncompressed));
  }
  return t;
}

// Picks the largest unit that divides the size exactly, so nothing is rounded: 8388608 is "8 MiB",
// 6144 is "6 KiB", and 4294967295 stays in bytes.
Text dictionary(uint32_t size) {
  Text t;
  if (size % (1u << 20) == 0) {
    std::snprintf(t.s, sizeof t.s, "%" PRIu32 " MiB", size >> 20);
  } else if (size % (1u << 10) == 0) {
    std::snprintf(t.s, sizeof t.s, "%" PRIu32 " KiB", size >> 10);
  } else {
    std::snprintf(t.s, sizeof t.s, "%" PRIu32 " B", size);
  }
  return t;
}

uint64_t file_compressed_size(SeekReader& reader) {
  uint64_t total = 0;
  for (uint64_t i = 0; i < reader.stream_count(); ++i) {
    SeekStream s;
    reader.stream(i, s);
    // Stream padding belongs to no stream's own size, so it is added here to account for those
    // bytes of the file.
    total += s.compressed_size + s.padding;
  }
  return total;
}

// A table's right-aligned columns: their titles and widths.
constexpr int stream_columns = 8;
constexpr int block_columns = 9;
const char* const stream_titles[stream_columns] = {"Stream",       "File offset", "Compressed", "Uncomp. file offset",
                                                   "Uncompressed", "Ratio",       "Padding",    "Blocks"};
const char* const block_titles[block_columns] = {
    "Stream",     "Block",        "Stream offset", "File offset", "Uncomp. stream offset", "Uncomp. file offset",
    "Compressed", "Uncompressed", "Ratio"};

// Only ever grows the width, so calling it for each row in turn leaves the widest entry.
void widen(int& width, const Text& t) {
  const int n = static_cast<int>(std::strlen(t.s));
  if (n > width) width = n;
}

// The cells of a stream's row, and of a block's.
void stream_cells(uint64_t i, const SeekStream& s, Text* cells) {
  // Indexes count from zero in the reader and from one in the output. The order of the cells must
  // match stream_titles.
  cells[0] = number(i + 1);
  cells[1] = number(s.compressed_offset);
  cells[2] = number(s.compressed_size);
  cells[3] = number(s.uncompressed_offset);
  cells[4] = number(s.uncompressed_size);
  cells[5] = ratio(s.compressed_size, s.uncompressed_size);
  cells[6] = number(s.padding);
  cells[7] = number(s.block_count);
}

void block_cells(uint64_t k, const SeekStream& s, uint64_t stream, const SeekBlock& b, Text* cells) {
  cells[0] = number(stream + 1);
  cells[1] = number(k + 1);
  cells[2] = number(b.compressed_offset - s.compressed_offset);
  cells[3] = number(b.compressed_offset);
  cells[4] = number(b.uncompressed_offset - s.uncompressed_offset);
  cells[5] = number(b.uncompressed_offset);
  cells[6] = number(b.unpadded_size);
  cells[7] = number(b.uncompressed_size);
  cells[8] = ratio(b.unpadded_size, b.uncompressed_size);
}

// The last column is passed separately and printed without a width, so its length never affects
// the alignment.
void print_row(std::FILE* out, const char* const* cells, const int* widths, int count, const char* last) {
  std::fputs("    ", out);
  for (int i = 0; i < count; ++i) std::fprintf(out, "%*s  ", widths[i], cells[i]);
  std::fprintf(out, "%s\n", last);
}

void print_row(std::FILE* out, const Text* cells, const int* widths, int count, const char* last) {
  const char* texts[block_columns];
  for (int i = 0; i < count; ++i) texts[i] = cells[i].s;
  print_row(out, texts, widths, count, last);
}

}  // namespace

// The library's words for a status: those of unpack ("File is corrupt"),
// and "Read error".
const char* status_message(DecodeStatus status) { return unpack::status_string(status); }

void print_name(std::FILE* out, const char* name) {
  for (const char* p = name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // Control bytes are written as hex so that a name cannot break the table's lines: a newline
    // becomes \x0A. Bytes from 0x80 up pass through unchanged.
    if (c < 0x20 || c == 0x7F) {
      std::fprintf(out, "\\x%02X", c);
    } else {
      std::fputc(c, out);
    }
  }
}

// Writes a quoted JSON string from a NUL-terminated byte string that need not be valid UTF-8. Each
// turn of the loop consumes one byte, or one whole valid sequence.
void print_json_string(std::FILE* out, const char* bytes) {
  std::fputc('"', out);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  while (*p != 0) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      std::fputc('\\', out);
      std::fputc(c, out);
      ++p;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      std::fprintf(out, "\\u%04x", c);
      ++p;
      continue;
    }
    if (c < 0x80) {
      std::fputc(c, out);
      ++p;
      continue;
    }
    // A well-formed UTF-8 sequence (shortest form, no surrogates, at most
    // U+10FFFF) is kept; any other byte stands as U+FFFD.
    const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool valid = n != 0;
    // Stops at the first byte that is no continuation byte. The terminating NUL is one such byte,
    // so a sequence cut off by the end of the string is not read past it.
    for (size_t i = 1; i < n && valid; ++i) valid = (p[i] & 0xC0) == 0x80;
    if (valid && n == 3) {
      // After 0xE0, a second byte below 0xA0 would encode something under U+0800 in too many
      // bytes; after 0xED, one from 0xA0 up would encode a surrogate.
      valid = !(c == 0xE0 && p[1] < 0xA0) && !(c == 0xED && p[1] >= 0xA0);
    } else if (valid && n == 4) {
      // The same for four bytes: 0xF0 needs at least 0x90 to reach U+10000, and 0xF4 with 0x90 or
      // more would pass U+10FFFF.
      valid = !(c == 0xF0 && p[1] < 0x90) && !(c == 0xF4 && p[1] >= 0x90);
    }
    if (valid) {
      std::fwrite(p, 1, n, out);
      p += n;
    } else {
      std::fputs("\\ufffd", out);
      ++p;
    }
  }
  std::fputc('"', out);
}

DecodeStatus print_table(std::FILE* out, const char* name, SeekReader& reader) {
  // First the widths, from every row; then the rows, each block's header
  // read as its row is printed.
  int stream_widths[stream_columns];
  int block_widths[block_columns];
  for (int i = 0; i < stream_columns; ++i) stream_widths[i] = static_cast<int>(std::strlen(stream_titles[i]));
  for (int i = 0; i < block_columns; ++i) block_widths[i] = static_cast<int>(std::strlen(block_titles[i]));
  Text cells[block_columns];
  for (uint64_t i = 0; i < reader.stream_count(); ++i) {
    SeekStream s;
    reader.stream(i, s);
    stream_cells(i, s, cells);
    for (int c = 0; c < stream_columns; ++c) widen(stream_widths[c], cells[c]);
    for (uint64_t k = s.first_block; k < s.first_block + s.block_count; ++k) {
      SeekBlock b;
      reader.block(k, b);
      block_cells(k, s, i, b, cells);
      for (int c = 0; c < block_columns; ++c) widen(block_widths[c], cells[c]);
    }
  }

  print_name(out, name);
  std::fputs("\n  Streams:\n", out);
  print_row(out, stream_titles, stream_widths, stream_columns, "Check");
  for (uint64_t i = 0; i < reader.stream_count(); ++i) {
    SeekStream s;
    reader.stream(i, s);
    stream_cells(i, s, cells);
    print_row(out, cells, stream_widths, stream_columns, unpack_check_name(s.check));
  }
  std::fputs("  Blocks:\n", out);
  if (reader.block_count() == 0) std::fputs("    (none)\n", out);
  if (reader.block_count() != 0) print_row(out, block_titles, block_widths, block_columns, "Filters");
  DecodeStatus failure = DecodeStatus::Ok;
  for (uint64_t i = 0; i < reader.stream_count(); ++i) {
    SeekStream s;
    reader.stream(i, s);
    for (uint64_t k = s.first_block; k < s.first_block + s.block_count; ++k) {
      SeekBlock b;
      reader.block(k, b);
      block_cells(k, s, i, b, cells);
      SeekBlockHeader h;
      const DecodeStatus status = reader.block_header(k, h);
      char filters[96];
      if (status == DecodeStatus::Ok) {
        const char* first = unpack_filter_name(h.filters[0]);
        const char* second = h.filter_count == 2 ? unpack_filter_name(h.filters[1]) : nullptr;
        std::snprintf(filters, sizeof filters, "%s%s%s %s", first, second ? " + " : "", second ? second : "",
                      dictionary(h.dictionary_size).s);
      } else {
        std::snprintf(filters, sizeof filters, "(header: %s)", status_message(status));
        if (failure == DecodeStatus::Ok) failure = status;
      }
      print_row(out, cells, block_widths, block_columns, filters);
    }
  }
  const uint64_t compressed = file_compressed_size(reader);
  std::fprintf(out,
               "  Total: %" PRIu64 " stream%s, %" PRIu64 " block%s, %" PRIu64 " bytes compressed, %" PRIu64
               " bytes uncompressed, ratio %s\n",
               reader.stream_count(), reader.stream_count() == 1 ? "" : "s", reader.block_count(),
               reader.block_count() == 1 ? "" : "s", compressed, reader.size(), ratio(compressed, reader.size()).s);
  return failure;
}

DecodeStatus print_json(std::FILE* out, const char* name, SeekReader& reader) {
  DecodeStatus failure = DecodeStatus::Ok;
  std::fputs("{\"file\":", out);
  print_json_string(out, name);
  std::fprintf(out, ",\"compressed_size\":%" PRIu64 ",\"uncompressed_size\":%" PRIu64 ",\"streams\":[",
               file_compressed_size(reader), reader.size());
  for (uint64_t i = 0; i < reader.stream_count(); ++i) {
    SeekStream s;
    reader.stream(i, s);
    std::fprintf(out,
                 "%s{\"number\":%" PRIu64 ",\"file_offset\":%" PRIu64 ",\"compressed_size\":%" PRIu64
                 ",\"uncompressed_file_offset\":%" PRIu64 ",\"uncompressed_size\":%" PRIu64
                 ",\"check\":\"%s\",\"padding\":%" PRIu64 ",\"blocks\":[",
                 i == 0 ? "" : ",", i + 1, s.compressed_offset, s.compressed_size, s.uncompressed_offset,
                 s.uncompressed_size, unpack_check_name(s.check), s.padding);
    for (uint64_t k = s.first_block; k < s.first_block + s.block_count; ++k) {
      SeekBlock b;
      reader.block(k, b);
      std::fprintf(out,
                   "%s{\"number\":%" PRIu64 ",\"stream_offset\":%" PRIu64 ",\"file_offset\":%" PRIu64
                   ",\"uncompressed_stream_offset\":%" PRIu64 ",\"uncompressed_file_offset\":%" PRIu64
                   ",\"unpadded_size\":%" PRIu64 ",\"uncompressed_size\":%" PRIu64,
                   k == s.first_block ? "" : ",", k + 1, b.compressed_offset - s.compressed_offset,
                   b.compressed_offset, b.uncompressed_offset - s.uncompressed_offset, b.uncompressed_offset,
                   b.unpadded_size, b.uncompressed_size);
      SeekBlockHeader h;
      const DecodeStatus status = reader.block_header(k, h);
      if (status == DecodeStatus::Ok) {
        std::fprintf(out, ",\"header_size\":%" PRIu32 ",\"filters\":[", h.header_size);
        for (uint32_t f = 0; f < h.filter_count; ++f) {
          std::fprintf(out, "%s\"%s\"", f == 0 ? "" : ",", unpack_filter_name(h.filters[f]));
        }
        std::fprintf(out, "],\"dictionary_size\":%" PRIu32 "}", h.dictionary_size);
      } else {
        std::fprintf(out, ",\"error\":\"%s\"}", status_message(status));
        if (failure == DecodeStatus::Ok) failure = status;
      }
    }
    std::fputs("]}", out);
  }
  std::fputs("]}", out);
  return failure;
}

// A complete object for a file that has no listing, with the same "file" key as print_json. It is
// an alternative to that call, not something to append to its output.
void print_json_failure(std::FILE* out, const char* name, const char* message) {
  std::fputs("{\"file\":", out);
  print_json_string(out, name);
  std::fputs(",\"error\":", out);
  print_json_string(out, message);
  std::fputc('}', out);
}

}  // namespace unpack_seek_tool
