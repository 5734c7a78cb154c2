// tallyexport's reading of one accounting record from memory (cut or padded
// to a 512-byte block), and its CSV and JSON rows. The decoded record must
// stay inside its fields and every row inside its line, ended as it says.
#include <cstdint>
#include <cstring>

#include "accounting/export/record_reader.h"
#include "accounting/export/rows.h"
#include "fuzz_support.h"

namespace {
unsigned char block[record_size];
ExportRecord rec;
RowLine line;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kor_fuzz::take_block(data, size, block, sizeof block);
  unsigned warnings = decode_block(block, 1, rec);
  if (rec.entry_count > max_entries) __builtin_trap();
  if ((warnings & warn_entries_past_block) != 0 && rec.claimed_entries <= max_entries)
    __builtin_trap();
  if (rec.stamp_1.valid != (rec.stamp_1.iso.size() == 19)) __builtin_trap();
  row_clear(line);
  csv_row(line, rec, "\r\n");
  if (line.full || line.len < 2 || memcmp(line.buf + line.len - 2, "\r\n", 2) != 0)
    __builtin_trap();
  row_clear(line);
  json_row(line, rec);
  if (line.full || line.buf[line.len - 1] != '\n') __builtin_trap();
  // A JSON line holds no raw control character: texts escape them.
  for (std::size_t i = 0; i + 1 < line.len; ++i)
    if (static_cast<unsigned char>(line.buf[i]) < 0x20) __builtin_trap();
  return 0;
}
