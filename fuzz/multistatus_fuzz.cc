// A PROPFIND answer as the device's WebDAV endpoint sends it, read as it
// arrives: any bytes parse or are refused without a fault, and where the
// answer is cut makes no difference to what is found. The first two bytes
// choose the cut.
#include <cstdint>
#include <string>

#include "agent/remote/multistatus_parser.h"
#include "fuzz_support.h"

using halvo::fuzz::Check;

namespace {

// What the parser found, and how it ended.
std::string Parse(std::string_view text, size_t cut) {
  std::string found;
  halvo::remote::MultistatusParser parser([&](halvo::remote::DavEntry& e) -> halvo::Result<void> {
    found += e.href + '\0' + (e.collection ? "c" : "f") + (e.size ? std::to_string(*e.size) : "-") + ' ' +
             (e.lastModified ? std::to_string(*e.lastModified) : "-") + '\n';
    auto path = halvo::remote::HrefPath(e.href);
    found += path ? *path : "bad href: " + path.error().text();
    found += '\n';
    return halvo::Result<void>();
  });
  auto first = parser.Feed(text.substr(0, cut));
  if (!first) return found + "error: " + first.error().text();
  auto rest = parser.Feed(text.substr(cut));
  if (!rest) return found + "error: " + rest.error().text();
  auto done = parser.Finish();
  return found + (done ? "ok" : "error: " + done.error().text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halvo::fuzz::InputReader in(data, size);
  size_t cut = static_cast<size_t>(in.Byte()) << 8;
  cut |= in.Byte();
  std::string text(in.Rest());
  cut = text.empty() ? 0 : cut % (text.size() + 1);
  std::string whole = Parse(text, text.size());
  std::string split = Parse(text, cut);
  // A token longer than the limit is refused when the bytes after it arrive,
  // which a cut may bring sooner; everything else is the same either way.
  if (whole.find("a token longer than") == std::string::npos && split.find("a token longer than") == std::string::npos) {
    Check(whole == split, "the same answer parsed whole and cut gives the same", whole + "\n---\n" + split);
  }
  return 0;
}
