// A column-aligning text writer.
//
// Text is cut into cells by '\t' and into lines by '\n'. A cell that ends in
// a tab belongs to a column; the text after the last tab of a line does not
// and is written as it is. Consecutive lines that all have a cell in column k
// form a block of column k, and every cell of that block gets the width of
// the widest one plus the padding. A line with fewer cells (an empty line, a
// line without tabs) ends the blocks it has no cell for, so each group of
// lines between such lines is aligned on its own.
//
// Widths count UTF-8 characters (an invalid byte counts as one). Output is
// held back until a line without tabs completes (nothing after it can change
// what came before) or until Flush.
//
// Not thread-safe; one writer per output. The destination is not owned and
// must outlive the writer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/writer.h"

namespace halvo::cli {

struct TabWriterSettings {
  size_t MinWidth = 0;   // smallest column width, padding included
  size_t TabWidth = 8;   // used only when PadChar is '\t': widths round up to it
  size_t Padding = 1;    // added to the widest cell of a column
  char PadChar = ' ';
  bool AlignRight = false;  // pad in front of the cell text instead of after it
};

class TabWriter {
 public:
  TabWriter(Writer& dest, TabWriterSettings settings) : dest_(dest), settings_(settings) {}

  // Buffers `text`; may write completed blocks to the destination. Returns
  // the destination's first write error (later calls keep failing with it).
  Result<void> Write(std::string_view text);

  // Writes everything buffered, an unfinished last line included.
  Result<void> Flush();

 private:
  struct Cell {
    std::string text;
    size_t width = 0;  // in characters
  };
  struct Line {
    std::vector<Cell> cells;  // every cell but the last ended in a tab
    bool newline = true;      // false only for an unfinished line at Flush
  };

  void EndCell();
  void EndLine();
  Result<void> FlushLines(bool includePartial);
  void Format(std::string& out, size_t first, size_t end, std::vector<size_t>& widths) const;
  void WriteLines(std::string& out, size_t first, size_t end, const std::vector<size_t>& widths) const;
  void AppendPadding(std::string& out, size_t textWidth, size_t cellWidth) const;

  Writer& dest_;
  TabWriterSettings settings_;
  std::vector<Line> lines_;    // completed lines not written yet
  std::vector<Cell> current_;  // tab-ended cells of the line being read
  std::string cell_;           // text of the cell being read
  std::optional<Error> failed_;
};

// Number of UTF-8 characters in `text`; each byte that does not start a valid
// sequence counts as one character.
size_t CharacterCount(std::string_view text);

}  // namespace halvo::cli
