/*
 * Logs each request whose inner chain returns as one JSON line, and builds the time and duration
 * texts in that line. RequestLogger times the inner chain, turns an error it hands back into a
 * response at once, then reads status and body size from the finished context. It therefore
 * returns std::nullopt outward: layers around it find a written response, not the error. Both text
 * functions work on whole nanoseconds, so no digits are lost to floating point.
 */
#include <fmt/format.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "agent/api/middleware.h"

namespace halvo::api {

// Local time with its UTC offset. The fraction loses its trailing zeros and is left out when zero:
// 1'500'000'000 ns gives "1970-01-01T00:00:01.5Z" where local time is UTC.
std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ns gives
  // secs 0 and frac -1, corrected to secs -1 and frac 999'999'999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm {};
  // Fills the caller's own struct, so request threads formatting at the same moment share no
  // buffer.
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    // Padding to nine places keeps the leading zeros: 5'000'000 becomes "005000000", then ".005".
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that both divisions work on a positive number: 19800 gives 5
  // and 330 % 60 = 30, hence "+05:30".
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

namespace {

// The integer part and up to `digits` fraction digits of v / 10^digits,
// trailing zeros of the fraction dropped.
std::string fixed(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  if (uint64_t frac = v % scale; frac) {
    // fixed(1'050, 3) has whole part 1 and frac 50; padded to "050" and trimmed to "05", it gives
    // "1.05".
    std::string f = fmt::format("{:0{}}", frac, digits);
    f.erase(f.find_last_not_of('0') + 1);
    out += "." + f;
  }
  return out;
}

}  // namespace

// Below one second a single unit is chosen by size; from there on hours and minutes appear only
// when reached: 90.5 s is "1m30.5s", 3600 s is "1h0m0s".
std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64_t would overflow, so 1 is added before the negation and again
  // after it, in unsigned: -5 becomes 4, then 5.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + fixed(u, 3) + "µs";
  if (u < 1'000'000'000) return sign + fixed(u, 6) + "ms";
  uint64_t secNs = u % 60'000'000'000;
  uint64_t minutes = u / 60'000'000'000;
  std::string out = fixed(secNs, 9) + "s";
  if (minutes) {
    out = std::to_string(minutes % 60) + "m" + out;
    if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
  }
  return sign + out;
}

MiddlewareFunc RequestLogger(std::shared_ptr<Writer> out) {
  return [out](HandlerFunc next) -> HandlerFunc {
    return [out, next = std::move(next)](RequestContext& c) -> HandlerResult {
      auto start = std::chrono::steady_clock::now();
      // Validation may rewrite the body (defaults); the log counts what came in.
      const size_t bytesIn = c.body.size();
      std::string errorText;
      // The error has to be answered before the line is built, because status and bytes_out are
      // read from the response.
      if (auto err = next(c)) {
        errorText = err->message;
        DefaultHTTPErrorHandler(*err, c);
      }
      auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      // The id sent by the client wins; otherwise the one an inner layer put on the response is
      // used.
      std::string id = c.headers.Get("X-Request-Id");
      if (id.empty()) id = c.response.headers.Get("X-Request-Id");
      // ordered_json keeps the keys in the order they are set here; plain json would sort them.
      nlohmann::ordered_json line;
      // Wall-clock time at which the chain finished, not when the request came in; the latency
      // uses the steady clock, which clock adjustments do not move.
      line["time"] = RFC3339Nano(std::chrono::system_clock::now());
      line["id"] = id;
      line["remote_ip"] = c.remoteIP;
      line["host"] = c.headers.Get("Host");
      line["method"] = c.method;
      line["uri"] = c.requestURI;
      line["user_agent"] = c.headers.Get("User-Agent");
      line["status"] = c.response.status;
      line["error"] = errorText;
      line["latency"] = latency.count();
      line["latency_human"] = DurationText(latency);
      line["bytes_in"] = bytesIn;
      line["bytes_out"] = c.response.body.size();
      // A log line that cannot be written is lost; the request is not.
      (void)out->Write(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
      return std::nullopt;
    };
  };
}

}  // namespace halvo::api
