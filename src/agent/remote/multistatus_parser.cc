#include "agent/remote/multistatus_parser.h"

#include <charconv>
#include <ctime>

#include "common/bounded_text.h"

namespace halvo::remote {

namespace {

constexpr std::string_view kComment = "<!--";
constexpr std::string_view kCdata = "<![CDATA[";

std::string_view LocalName(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Character data with its entity and character references replaced.
Result<void> AppendText(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    size_t semi = text.find(';', i);
    if (semi == std::string_view::npos) return Error("PROPFIND answer: an unterminated entity reference");
    std::string_view ref = text.substr(i + 1, semi - i - 1);
    if (ref == "amp") out += '&';
    else if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "quot") out += '"';
    else if (ref == "apos") out += '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || cp == 0 || cp > 0x10FFFF) {
        return Error("PROPFIND answer: a bad character reference");
      }
      AppendUtf8(out, cp);
    } else {
      return Error("PROPFIND answer: an unknown entity " + QuotedText(std::string(ref)));
    }
    i = semi;
  }
  return Ok();
}

std::optional<int64_t> ParseLength(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || n < 0) return std::nullopt;
  return n;
}

// "HTTP/1.1 200 OK" is a success; so is a propstat without a status.
bool SuccessStatus(std::string_view status) {
  if (status.empty()) return true;
  auto space = status.find(' ');
  if (space == std::string_view::npos) return false;
  return status.substr(space + 1, 1) == "2";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<void> MultistatusParser::Feed(std::string_view data) {
  pending_.append(data);
  std::string_view buf = pending_;
  size_t pos = 0;
  Result<void> r;
  while (pos < buf.size() && r) {
    if (buf[pos] != '<') {
      size_t lt = buf.find('<', pos);
      if (lt == std::string_view::npos) break;  // the text may go on
      r = Token(buf.substr(pos, lt - pos));
      pos = lt;
      continue;
    }
    std::string_view rest = buf.substr(pos);
    // Too short yet to tell a comment or a CDATA section from a tag.
    if ((rest.size() < kComment.size() && kComment.starts_with(rest)) ||
        (rest.size() < kCdata.size() && kCdata.starts_with(rest))) {
      break;
    }
    size_t end;
    size_t endLength = 1;
    if (rest.starts_with(kComment)) {
      end = rest.find("-->", kComment.size());
      endLength = 3;
    } else if (rest.starts_with(kCdata)) {
      end = rest.find("]]>", kCdata.size());
      endLength = 3;
    } else {
      end = rest.find('>');
    }
    if (end == std::string_view::npos) break;
    r = Token(rest.substr(0, end + endLength));
    pos += end + endLength;
  }
  pending_.erase(0, pos);
  if (!r) return r;
  if (pending_.size() > kMaxToken) return Error("PROPFIND answer: a token longer than " + std::to_string(kMaxToken) + " bytes");
  return Ok();
}

Result<void> MultistatusParser::Finish() {
  if (pending_.find_first_not_of(" \t\r\n") != std::string::npos) return Error("PROPFIND answer: it ends inside a token");
  if (inResponse_) return Error("PROPFIND answer: it ends inside a response");
  return Ok();
}

Result<void> MultistatusParser::Token(std::string_view token) {
  if (token.empty()) return Ok();
  if (token[0] != '<') {
    if (capture_ == Capture::kNone) return Ok();
    if (auto r = AppendText(text_, token); !r) return r;
    if (text_.size() > kMaxToken) return Error("PROPFIND answer: an element's text is too long");
    return Ok();
  }
  if (token.starts_with(kComment)) return Ok();
  if (token.starts_with(kCdata)) {
    if (capture_ != Capture::kNone) text_.append(token.substr(kCdata.size(), token.size() - kCdata.size() - 3));
    return Ok();
  }
  if (token.starts_with("<?") || token.starts_with("<!")) return Ok();
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.starts_with('/')) {
    inner.remove_prefix(1);
    return End(LocalName(inner.substr(0, inner.find_first_of(" \t\r\n"))));
  }
  bool selfClosing = inner.ends_with('/');
  if (selfClosing) inner.remove_suffix(1);
  std::string_view name = inner.substr(0, inner.find_first_of(" \t\r\n"));
  if (auto r = Start(LocalName(name), selfClosing); !r) return r;
  if (selfClosing) return End(LocalName(name));
  return Ok();
}

Result<void> MultistatusParser::Start(std::string_view name, bool) {
  if (name == "response") {
    if (inResponse_) return Error("PROPFIND answer: a response inside a response");
    inResponse_ = true;
    depthInResponse_ = 0;
    entry_ = DavEntry{};
    return Ok();
  }
  if (!inResponse_) return Ok();
  ++depthInResponse_;
  auto capture = [&](Capture what) {
    capture_ = what;
    text_.clear();
  };
  if (name == "href" && depthInResponse_ == 1) {
    capture(Capture::kHref);
  } else if (name == "propstat" && depthInResponse_ == 1) {
    inPropstat_ = true;
    props_ = DavEntry{};
    status_.clear();
  } else if (!inPropstat_) {
    return Ok();
  } else if (name == "status") {
    capture(Capture::kStatus);
  } else if (name == "collection") {
    props_.collection = true;
  } else if (name == "getcontentlength") {
    capture(Capture::kLength);
  } else if (name == "getlastmodified") {
    capture(Capture::kModified);
  }
  return Ok();
}

Result<void> MultistatusParser::End(std::string_view name) {
  if (!inResponse_) return Ok();
  if (name == "response" && depthInResponse_ == 0) {
    inResponse_ = false;
    capture_ = Capture::kNone;
    return visit_(entry_);
  }
  --depthInResponse_;
  Capture ended = capture_;
  capture_ = Capture::kNone;
  if (ended == Capture::kHref && name == "href") {
    entry_.href = std::move(text_);
  } else if (ended == Capture::kStatus && name == "status") {
    status_ = std::move(text_);
  } else if (ended == Capture::kLength && name == "getcontentlength") {
    props_.size = ParseLength(text_);
  } else if (ended == Capture::kModified && name == "getlastmodified") {
    props_.lastModified = ParseHttpDate(text_);
  } else if (name == "propstat" && inPropstat_) {
    inPropstat_ = false;
    if (SuccessStatus(status_)) {
      entry_.collection = entry_.collection || props_.collection;
      if (props_.size) entry_.size = props_.size;
      if (props_.lastModified) entry_.lastModified = props_.lastModified;
    }
  }
  if (depthInResponse_ < 0) return Error("PROPFIND answer: unbalanced elements");
  return Ok();
}

Result<std::string> HrefPath(std::string_view href) {
  if (auto scheme = href.find("://"); scheme != std::string_view::npos && href.find('/') > scheme) {
    auto slash = href.find('/', scheme + 3);
    href = slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
  }
  href = href.substr(0, href.find_first_of("?#"));
  std::string out;
  out.reserve(href.size());
  for (size_t i = 0; i < href.size(); ++i) {
    if (href[i] != '%') {
      out += href[i];
      continue;
    }
    int hi = i + 2 < href.size() ? HexValue(href[i + 1]) : -1;
    int lo = i + 2 < href.size() ? HexValue(href[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Error("PROPFIND answer: a bad percent escape in " + QuotedText(std::string(href)));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  std::string copy(text);
  std::tm tm{};
  const char* end = ::strptime(copy.c_str(), " %a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr) return std::nullopt;
  time_t t = ::timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace halvo::remote
