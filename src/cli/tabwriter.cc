#include "cli/tabwriter.h"

#include <algorithm>

namespace halvo::cli {

size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
    }
    bool valid = i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    i += valid ? length : 1;
    ++count;
  }
  return count;
}

Result<void> TabWriter::Write(std::string_view text) {
  if (failed_) return *failed_;
  for (char c : text) {
    if (c == '\t') {
      EndCell();
    } else if (c == '\n') {
      bool endsBlocks = current_.empty();
      EndLine();
      // A line without tabs ends every block, so all lines so far are final.
      if (endsBlocks) {
        auto flushed = FlushLines(false);
        if (!flushed) return flushed;
      }
    } else {
      cell_.push_back(c);
    }
  }
  return Ok();
}

Result<void> TabWriter::Flush() {
  if (failed_) return *failed_;
  return FlushLines(true);
}

void TabWriter::EndCell() {
  size_t width = CharacterCount(cell_);
  current_.push_back(Cell{std::move(cell_), width});
  cell_.clear();
}

void TabWriter::EndLine() {
  EndCell();
  lines_.push_back(Line{std::move(current_), true});
  current_.clear();
}

Result<void> TabWriter::FlushLines(bool includePartial) {
  if (includePartial && (!current_.empty() || !cell_.empty())) {
    EndLine();
    lines_.back().newline = false;
  }
  if (lines_.empty()) return Ok();
  std::string out;
  std::vector<size_t> widths;
  Format(out, 0, lines_.size(), widths);
  lines_.clear();
  auto written = dest_.Write(out);
  if (!written) failed_ = written.error();
  return written;
}

// Lays out column widths.size() for lines [first, end): each run of lines
// that have a tab-ended cell in that column is a block with one width, and
// the next column is laid out inside the block only.
void TabWriter::Format(std::string& out, size_t first, size_t end, std::vector<size_t>& widths) const {
  const size_t column = widths.size();
  auto hasCell = [&](size_t line) { return lines_[line].cells.size() > column + 1; };
  size_t pending = first;  // lines before this one are written
  size_t line = first;
  while (line < end) {
    if (!hasCell(line)) {
      ++line;
      continue;
    }
    WriteLines(out, pending, line, widths);
    size_t blockEnd = line;
    size_t width = settings_.MinWidth;
    for (; blockEnd < end && hasCell(blockEnd); ++blockEnd) {
      width = std::max(width, lines_[blockEnd].cells[column].width + settings_.Padding);
    }
    if (settings_.PadChar == '\t' && settings_.TabWidth > 0) {
      width = (width + settings_.TabWidth - 1) / settings_.TabWidth * settings_.TabWidth;
    }
    widths.push_back(width);
    Format(out, line, blockEnd, widths);
    widths.pop_back();
    pending = line = blockEnd;
  }
  WriteLines(out, pending, end, widths);
}

void TabWriter::WriteLines(std::string& out, size_t first, size_t end, const std::vector<size_t>& widths) const {
  for (size_t i = first; i < end; ++i) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.cells.size(); ++j) {
      const Cell& cell = line.cells[j];
      // The last cell of a line is never part of a column.
      bool aligned = j < widths.size() && j + 1 < line.cells.size();
      if (aligned && settings_.AlignRight) AppendPadding(out, cell.width, widths[j]);
      out += cell.text;
      if (aligned && !settings_.AlignRight) AppendPadding(out, cell.width, widths[j]);
    }
    if (line.newline) out.push_back('\n');
  }
}

void TabWriter::AppendPadding(std::string& out, size_t textWidth, size_t cellWidth) const {
  if (cellWidth <= textWidth) return;
  size_t missing = cellWidth - textWidth;
  if (settings_.PadChar == '\t') {
    // A tab's width is unknown without a tab width, so nothing can be padded.
    if (settings_.TabWidth == 0) return;
    out.append((missing + settings_.TabWidth - 1) / settings_.TabWidth, '\t');
    return;
  }
  out.append(missing, settings_.PadChar);
}

}  // namespace halvo::cli
