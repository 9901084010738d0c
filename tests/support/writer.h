// The project's own .xz stream writer, test support only (never installed,
// never linked into unpack). It is the oracle of the decoder's tests: every
// stream they decode comes from here or from bytes written by hand.
//
// Layers, one header each:
//   lzma_encoder.h   LzmaEncoder (hash-chain match finder with lazy matching
//                    over a sliding window), ScriptEncoder (codes exactly the
//                    Symbols a test lists); over the library's symbol coder
//                    (decoder/encoder: RangeEncoder, bits against adaptive
//                    estimates and direct bits; LzmaModel, symbol coding;
//                    EncoderStats, symbols per kind and per distance slot).
//   lzma2_writer.h   Lzma2Writer / lzma2_encode: raw LZMA2 data (chunks and
//                    end byte), chunk policy, forced ChunkPlan, ChunkInfo
//                    layout; append_stored_chunk / append_lzma_chunk for
//                    hand-made chunks.
//   bcj_encoders.h   the six branch converters, encoding direction.
//   stream_writer.h  StreamWriter (incremental, streaming to a Sink),
//                    write_stream(StreamSetup), compress(); StreamLayout
//                    tells where each structure landed.
//   fixtures.h       deterministic test data (symbol-rich, random, text).
//   faults.h         patch a field with or without refixing its CRC32,
//                    offsets of fields and chunks, truncation, hand-made
//                    Stream and Block Headers.
//
// Typical uses:
//
//   // A small stream: one block, CRC64, default LZMA2 options.
//   std::vector<uint8_t> xz = compress(data);
//
//   // Two blocks, CRC32, the second with an x86 filter and size fields.
//   StreamSetup setup;
//   setup.check_type = 1;
//   setup.blocks.push_back({data1, nullptr, {}});
//   BlockSetup b2{data2, nullptr, {}};
//   b2.options.bcj = bcj_x86;
//   b2.options.compressed_size_field = b2.options.uncompressed_size_field = true;
//   setup.blocks.push_back(b2);
//   StreamLayout layout;
//   std::vector<uint8_t> xz = write_stream(setup, &layout);
//
//   // The same stream with a reserved Block Flags bit set, CRC fixed so the
//   // decoder reaches the flags check.
//   patch(xz, layout, Field::BlockFlags, xz[offset_of(layout, Field::BlockFlags)] | 0x04, true);
//
//   // A 5 GiB block generated on the fly, written to a sink.
//   setup.blocks = {{{}, my_generator, {}}};
//   write_stream(setup, my_sink);
//
//   // Forced chunk sequence: stored with dictionary reset, then LZMA with
//   // new properties, then LZMA with a state reset.
//   Lzma2Options o;
//   o.plan = {{0x01, 1000}, {0xC0, 5000}, {0xA0}};
//   std::vector<uint8_t> raw = lzma2_encode(data, o, &stats, &chunks);
//
//   // Chosen symbols: a repeat as the very first symbol (invalid).
//   ScriptEncoder se;
//   std::vector<uint8_t> packed = se.encode({Symbol::repeat(0, 2)});
//   std::vector<uint8_t> raw2;
//   append_lzma_chunk(raw2, 0xE0, 2, packed);
//   raw2.push_back(0x00);
//
// Everything is in namespace unpack::writer; include "writer.h" for all of
// it. All output is deterministic: the same input and options give the same
// bytes. A block whose header carries a size it must compute is spooled
// (memory up to 64 MiB, then a temporary file) until the size is known;
// other blocks stream straight to the sink. Misuse (lc + lp > 4, a scripted
// length outside 2..273) throws std::invalid_argument; errors of the
// environment (a temporary file that cannot be written) throw
// std::runtime_error.
//
// The branch converters here are written apart from the decoder's, so that
// round trips through both are a differential check of the two.
//
// make_stream (make_stream.cpp) is the command-line front end: standard
// input to one .xz stream on standard output; see make_stream --help.
#ifndef UNPACK_WRITER_WRITER_H
#define UNPACK_WRITER_WRITER_H

#include "bcj_encoders.h"
#include "faults.h"
#include "fixtures.h"
#include "lzma2_writer.h"
#include "lzma_encoder.h"
#include "stream_writer.h"

#endif
