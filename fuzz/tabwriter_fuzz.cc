// The tab writer with any settings and any text, fed in pieces. The first
// five input bytes are the settings, the sixth the size of the pieces.
//
// Beyond not crashing: the output does not depend on how the text was cut
// into Write calls, and it is the input with padding put in place of tabs:
// removing tabs and pad characters from both leaves the same bytes, line
// breaks included.
#include <algorithm>
#include <cstdint>
#include <string>

#include "cli/tabwriter.h"
#include "fuzz_support.h"

namespace {

using halvo::cli::TabWriter;
using halvo::cli::TabWriterSettings;
using halvo::fuzz::Check;

class StringWriter : public halvo::Writer {
 public:
  halvo::Result<void> Write(std::string_view data) override {
    text.append(data);
    return halvo::Ok();
  }
  std::string text;
};

std::string WriteInPieces(const TabWriterSettings& settings, std::string_view text, size_t piece) {
  StringWriter out;
  TabWriter writer(out, settings);
  for (size_t at = 0; at < text.size(); at += piece) {
    Check(writer.Write(text.substr(at, piece)).has_value(), "a write to memory succeeds");
  }
  Check(writer.Flush().has_value(), "a flush to memory succeeds");
  return out.text;
}

std::string Without(std::string text, char a, char b) {
  text.erase(std::remove_if(text.begin(), text.end(), [&](char c) { return c == a || c == b; }), text.end());
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halvo::fuzz::InputReader in(data, size);
  static constexpr char kPadChars[] = {' ', '\t', '.', '-'};
  TabWriterSettings settings;
  settings.MinWidth = in.Byte() % 64;
  settings.TabWidth = in.Byte() % 16;
  settings.Padding = in.Byte() % 16;
  uint8_t flags = in.Byte();
  settings.PadChar = kPadChars[flags % 4];
  settings.AlignRight = (flags & 4) != 0;
  size_t piece = in.Byte() % 32 + 1;
  std::string_view text = in.Rest();

  std::string whole = WriteInPieces(settings, text, text.size() + 1);
  std::string pieces = WriteInPieces(settings, text, piece);
  Check(whole == pieces, "the output does not depend on the pieces written", std::string(text));
  Check(Without(whole, '\t', settings.PadChar) == Without(std::string(text), '\t', settings.PadChar),
        "only padding replaces tabs", std::string(text));
  return 0;
}
