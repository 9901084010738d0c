/*
 * Builds .xz streams in order through a sink, counting the bytes in written_ so that the layout's
 * offsets can be taken from it. A block's write() calls stand between begin_block() and
 * end_block(), and finish() comes last with the Index and footer. Input feeds the check, then an
 * optional branch filter and the LZMA2 writer, whose output goes to the sink or, when the header
 * must state sizes not known yet, to a spool that end_block() replays. write_stream() and
 * compress() drive this sequence for prepared setups and for plain input.
 */
#include "stream_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "container/checks.h"

namespace unpack {
namespace writer {
namespace {


void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Compressed bytes of a block whose header must wait for its sizes: in
// memory up to 64 MiB, then in an anonymous temporary file.
class Spool {
 public:
  ~Spool() {
    if (file_ != nullptr) std::fclose(file_);
  }
  void add(const uint8_t* d, size_t n) {
    // The test counts the bytes about to be added, so exactly 64 MiB still stays in memory. On
    // crossing it the earlier bytes go to the file first, which keeps the order for replay().
    if (file_ == nullptr && mem_.size() + n > (64u << 20)) {
      file_ = std::tmpfile();
      if (file_ == nullptr) throw std::runtime_error("cannot create a temporary file");
      write_file(mem_.data(), mem_.size());
      mem_.clear();
      mem_.shrink_to_fit();
    }
    if (file_ != nullptr) {
      write_file(d, n);
    } else {
      mem_.insert(mem_.end(), d, d + n);
    }
  }
  void replay(const std::function<void(const uint8_t*, size_t)>& out) {
    if (file_ == nullptr) {
      if (!mem_.empty()) out(mem_.data(), mem_.size());
      return;
    }
    std::rewind(file_);
    std::vector<uint8_t> buf(1u << 20);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), file_)) > 0) out(buf.data(), n);
  }

 private:
  void write_file(const uint8_t* d, size_t n) {
    if (n != 0 && std::fwrite(d, 1, n, file_) != n)
      throw std::runtime_error("cannot write a temporary file");
  }
  std::vector<uint8_t> mem_;
  std::FILE* file_ = nullptr;
};

}  // namespace

uint32_t check_size_of(uint8_t check_type) {
  return check_type < 16 ? check_size_by_id[check_type] : 0;
}

uint32_t crc32_of(const uint8_t* data, size_t n) {
  return crc32_compute(data, n, 0);
}

// Emits seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes
// AC 02. min_bytes stretches the result with zero groups that leave the value unchanged, so 300 in
// at least 3 bytes is AC 82 00.
std::vector<uint8_t> encode_multibyte(uint64_t value, size_t min_bytes) {
  std::vector<uint8_t> out;
  do {
    out.push_back(static_cast<uint8_t>(value & 0x7F));
    value >>= 7;
    if (value != 0) out.back() |= 0x80;
  } while (value != 0);
  while (out.size() < min_bytes) {
    out.back() |= 0x80;
    out.push_back(0x00);
  }
  return out;
}

CheckState::CheckState(uint8_t check_type) : type_(check_type) { sha256_.start(); }

void CheckState::update(const uint8_t* data, size_t n) {
  if (type_ == 1) {
    crc32_ = crc32_compute(data, n, crc32_);
  } else if (type_ == 10) {
    sha256_.update(data, n);
  } else if (type_ != 0) {
    // CRC64 for type 4; also the seed of the filler for the other types.
    crc64_ = crc64_compute(data, n, crc64_);
  }
}

std::vector<uint8_t> CheckState::value() const {
  std::vector<uint8_t> out(check_size_of(type_));
  if (type_ == 1) {
    put_le32(out.data(), crc32_);
    return out;
  }
  if (type_ == 10) {
    Sha256 digest = sha256_;  // value() may be asked more than once
    digest.finish(out.data());
    return out;
  }
  // CRC64 goes out least significant byte first. Check fields longer than 8 bytes repeat the same
  // 8, and type 0 has nothing to fill.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(crc64_ >> (8 * (i % 8)));
  return out;
}

struct StreamWriter::Block {
  BlockOptions options;
  CheckState check;
  std::unique_ptr<Lzma2Writer> lzma2;
  BcjEncoder bcj;
  std::vector<uint8_t> bcj_pending;
  uint64_t uncompressed = 0;
  uint64_t compressed = 0;
  bool spooled = false;
  Spool spool;
  BlockLayout layout;
  Block(const BlockOptions& o, uint8_t check_type)
      : options(o), check(check_type), bcj(o.bcj) {}
};

StreamWriter::StreamWriter(uint8_t check_type, Sink sink)
    : check_type_(check_type), sink_(std::move(sink)) {
  uint8_t header[12] = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, check_type};
  put_le32(header + 8, crc32_compute(header + 6, 2, 0));
  layout_.header_offset = written_;
  put(header, sizeof header);
}

StreamWriter::~StreamWriter() = default;

void StreamWriter::put(const uint8_t* data, size_t n) {
  if (n != 0) sink_(data, n);
  written_ += n;
}

// Sizes preset in the options win over the arguments, so begin_block() can pass 0 and 0 when no
// real size is needed. The format fixes the order: sizes, then the filters, with LZMA2 last.
static std::vector<uint8_t> block_header(const BlockOptions& o, uint64_t compressed,
                                         uint64_t uncompressed) {
  std::vector<uint8_t> h(2);
  bool csize = o.compressed_size_field || o.compressed_size_value.has_value();
  bool usize = o.uncompressed_size_field || o.uncompressed_size_value.has_value();
  h[1] = static_cast<uint8_t>((o.bcj != bcj_none ? 1 : 0) | (csize ? 0x40 : 0) | (usize ? 0x80 : 0));
  auto add = [&h](const std::vector<uint8_t>& v) { h.insert(h.end(), v.begin(), v.end()); };
  if (csize) add(encode_multibyte(o.compressed_size_value.value_or(compressed)));
  if (usize) add(encode_multibyte(o.uncompressed_size_value.value_or(uncompressed)));
  if (o.bcj != bcj_none) add({o.bcj, 0x00});
  add({0x21, 0x01, o.lzma2.dict_prop});
  h.resize(h.size() + o.extra_header_padding, 0x00);
  // Adds 4 for the CRC32 and rounds up to a multiple of 4, at most 1024, where extra padding is
  // cut. With neither sizes nor branch filter, 2 + 3 = 5 bytes give a total of 12, so h is filled
  // to 8 and h[0] becomes 12 / 4 - 1 = 2.
  size_t total = std::min<size_t>((h.size() + 4 + 3) & ~size_t{3}, 1024);
  h.resize(total - 4, 0x00);
  h[0] = static_cast<uint8_t>(total / 4 - 1);
  uint8_t crc[4];
  put_le32(crc, crc32_compute(h.data(), h.size(), 0));
  h.insert(h.end(), crc, crc + 4);
  return h;
}

void StreamWriter::begin_block(const BlockOptions& options, uint64_t size_hint) {
  block_ = std::make_unique<Block>(options, check_type_);
  Block& b = *block_;
  // A size field without a preset value can be written only once the block's data is complete, so
  // such a block is spooled.
  b.spooled = (options.compressed_size_field && !options.compressed_size_value) ||
              (options.uncompressed_size_field && !options.uncompressed_size_value);
  b.layout.header_offset = written_;
  if (!b.spooled) {
    std::vector<uint8_t> h = block_header(options, 0, 0);
    b.layout.header_size = static_cast<uint32_t>(h.size());
    put(h.data(), h.size());
    b.layout.data_offset = written_;
  }
  if (!options.lzma2_data) {
    b.lzma2 = std::make_unique<Lzma2Writer>(
        options.lzma2,
        [this](const uint8_t* d, size_t n) {
          Block& blk = *block_;
          blk.compressed += n;
          if (blk.spooled) {
            blk.spool.add(d, n);
          } else {
            put(d, n);
          }
        },
        size_hint);
  }
}

void StreamWriter::feed_lzma2(const uint8_t* data, size_t n) {
  if (block_->lzma2) block_->lzma2->write(data, n);
}

void StreamWriter::write(const uint8_t* data, size_t size) {
  Block& b = *block_;
  // The check and the size cover the bytes before the branch filter, because those are what a
  // decoder outputs.
  b.check.update(data, size);
  b.uncompressed += size;
  if (b.options.bcj == bcj_none) {
    feed_lzma2(data, size);
    return;
  }
  // Convert in pieces; an instruction cut by a piece's end is completed by
  // the next piece before it is converted.
  b.bcj_pending.insert(b.bcj_pending.end(), data, data + size);
  if (b.bcj_pending.size() < (1u << 16)) return;
  // convert() works in place and returns how many bytes are done. Only those go on; the rest stays
  // at the front of the next piece.
  size_t done = b.bcj.convert(b.bcj_pending.data(), b.bcj_pending.size());
  feed_lzma2(b.bcj_pending.data(), done);
  b.bcj_pending.erase(b.bcj_pending.begin(), b.bcj_pending.begin() + static_cast<ptrdiff_t>(done));
}

void StreamWriter::end_block() {
  Block& b = *block_;
  if (!b.bcj_pending.empty()) {
    size_t done = b.bcj.convert(b.bcj_pending.data(), b.bcj_pending.size());
    (void)done;  // the unprocessed tail goes out as it is
    feed_lzma2(b.bcj_pending.data(), b.bcj_pending.size());
    b.bcj_pending.clear();
  }
  if (b.lzma2) {
    // Finishing can still emit bytes through the callback, so it must come before b.compressed is
    // read for the header and the padding.
    b.lzma2->finish();
    b.layout.chunks = b.lzma2->chunks();
    b.layout.stats = b.lzma2->stats();
  } else {
    const std::vector<uint8_t>& raw = *b.options.lzma2_data;
    b.compressed += raw.size();
    if (b.spooled) {
      b.spool.add(raw.data(), raw.size());
    } else {
      put(raw.data(), raw.size());
    }
  }
  if (b.spooled) {
    std::vector<uint8_t> h = block_header(b.options, b.compressed, b.uncompressed);
    b.layout.header_size = static_cast<uint32_t>(h.size());
    put(h.data(), h.size());
    b.layout.data_offset = written_;
    b.spool.replay([this](const uint8_t* d, size_t n) { put(d, n); });
  }
  static const uint8_t zeros[4] = {0, 0, 0, 0};
  b.layout.compressed_size = b.compressed;
  // Pads to a multiple of 4: 10 compressed bytes need 2, while for 12 the outer & 3 turns 4 into
  // 0.
  b.layout.padding_size = static_cast<uint32_t>((4 - (b.compressed & 3)) & 3);
  put(zeros, b.layout.padding_size);
  std::vector<uint8_t> check = b.options.check_value ? *b.options.check_value : b.check.value();
  b.layout.check_offset = written_;
  b.layout.check_size = static_cast<uint32_t>(check.size());
  put(check.data(), check.size());
  b.layout.uncompressed_size = b.uncompressed;
  // Leaves out the padding, as the Index requires, and uses the check type's nominal length even
  // when check_value supplies a different number of bytes.
  b.layout.unpadded_size = b.layout.header_size + b.compressed + check_size_of(check_type_);
  records_.emplace_back(b.layout.unpadded_size, b.uncompressed);
  // The stats are added before the next line moves from b.layout.
  layout_.stats.add(b.layout.stats);
  layout_.blocks.push_back(std::move(b.layout));
  block_.reset();
}

void StreamWriter::finish(const std::optional<std::vector<std::pair<uint64_t, uint64_t>>>& records,
                          std::optional<uint32_t> backward_size) {
  const auto& list = records ? *records : records_;
  std::vector<uint8_t> index = {0x00};
  auto add = [&index](const std::vector<uint8_t>& v) { index.insert(index.end(), v.begin(), v.end()); };
  add(encode_multibyte(list.size()));
  for (const auto& r : list) {
    add(encode_multibyte(r.first));
    add(encode_multibyte(r.second));
  }
  while (index.size() % 4 != 0) index.push_back(0x00);
  uint8_t crc[4];
  put_le32(crc, crc32_compute(index.data(), index.size(), 0));
  index.insert(index.end(), crc, crc + 4);
  layout_.index_offset = written_;
  layout_.index_size = index.size();
  put(index.data(), index.size());

  uint8_t footer[12];
  // Stored as the Index size in 4-byte units minus one: an Index without records is 00 00, two
  // padding bytes and a CRC32, 8 bytes in all, which gives 1.
  put_le32(footer + 4, backward_size.value_or(static_cast<uint32_t>(index.size() / 4 - 1)));
  footer[8] = 0x00;
  footer[9] = check_type_;
  footer[10] = 'Y';
  footer[11] = 'Z';
  // Computed last because it covers footer bytes 4 to 9, the size and the flags.
  put_le32(footer, crc32_compute(footer + 4, 6, 0));
  layout_.footer_offset = written_;
  put(footer, sizeof footer);
  layout_.total_size = written_;
}

void write_stream(const StreamSetup& setup, const Sink& sink, StreamLayout* layout) {
  StreamWriter w(setup.check_type, sink);
  std::vector<uint8_t> buf;
  for (const BlockSetup& block : setup.blocks) {
    if (block.source) {
      w.begin_block(block.options, 0);
      buf.resize(1u << 20);
      size_t n;
      while ((n = block.source(buf.data(), buf.size())) > 0) w.write(buf.data(), n);
    } else {
      w.begin_block(block.options, block.data.size());
      w.write(block.data.data(), block.data.size());
    }
    w.end_block();
  }
  w.finish(setup.index_records, setup.backward_size);
  if (layout != nullptr) *layout = w.layout();
}

std::vector<uint8_t> stream_contents(const StreamSetup& setup) {
  std::vector<uint8_t> all;
  for (const BlockSetup& b : setup.blocks) all.insert(all.end(), b.data.begin(), b.data.end());
  return all;
}

std::vector<uint8_t> write_stream(const StreamSetup& setup, StreamLayout* layout) {
  std::vector<uint8_t> out;
  write_stream(setup, [&out](const uint8_t* d, size_t n) { out.insert(out.end(), d, d + n); },
               layout);
  return out;
}

void compress(const Source& source, const Sink& sink, const CompressOptions& options,
              StreamLayout* layout) {
  StreamWriter w(options.check_type, sink);
  std::vector<uint8_t> buf(1u << 20);
  size_t have = 0;  // bytes in buf not yet written
  bool eof = false;
  // Keeps asking after short reads until the buffer is full or the source returns 0, so have == 0
  // afterwards means the input is over.
  auto refill = [&] {
    while (!eof && have < buf.size()) {
      size_t n = source(buf.data() + have, buf.size() - have);
      if (n == 0) eof = true;
      have += n;
    }
  };
  refill();
  bool any_block = false;
  // Empty input still gets one block. The buffer is refilled before a block ends, so input that
  // stops exactly on a block boundary leaves have at 0 and no empty block follows.
  while (have > 0 || !any_block) {
    any_block = true;
    uint64_t hint = options.block_size;
    // The smaller known size wins: a 1 MiB block size with a size_hint of 101 gives 101. With both
    // at 0 the hint stays 0, for unknown.
    if (options.size_hint != 0 && (hint == 0 || hint > options.size_hint)) hint = options.size_hint;
    w.begin_block(options.block, hint);
    uint64_t left = options.block_size == 0 ? UINT64_MAX : options.block_size;
    while (left > 0 && have > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, have));
      w.write(buf.data(), n);
      // The unread rest moves to the front with memmove() because the two ranges may overlap.
      std::memmove(buf.data(), buf.data() + n, have - n);
      have -= n;
      left -= n;
      refill();
    }
    w.end_block();
    if (have == 0) break;
  }
  w.finish();
  if (layout != nullptr) *layout = w.layout();
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& data, const CompressOptions& options,
                              StreamLayout* layout) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  CompressOptions o = options;
  // Replaces the caller's hint; the added 1 keeps it above 0 for empty data, which compress()
  // would otherwise take as no hint.
  o.size_hint = data.size() + 1;
  compress(
      [&](uint8_t* d, size_t n) {
        size_t k = std::min(n, data.size() - pos);
        if (k != 0) std::memcpy(d, data.data() + pos, k);
        pos += k;
        return k;
      },
      [&out](const uint8_t* d, size_t n) { out.insert(out.end(), d, d + n); }, o, layout);
  return out;
}

}  // namespace writer
}  // namespace unpack
