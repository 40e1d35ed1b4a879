// The memory of listing a copy of many files: WebDavReader::Walk over one
// collection whose PROPFIND answer names N files, made on the fly by a
// server thread of this program on a loopback port (the answer is never
// whole in memory on either side).
//   listing_bench N
// Prints one line of names and values: entries, walk ms, the peak resident set before the walk
// and after it (VmHWM, KiB), and their difference per entry in bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "agent/remote/webdav_reader.h"

namespace {

long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Answers one request with a multistatus of the root and `n` files, in
// pieces, and closes the connection to end it.
void Serve(int listener, long n) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  char buf[4096];
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    head.append(buf, static_cast<size_t>(got));
  }
  std::string out =
      "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nConnection: close\r\n\r\n"
      "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/copy/</D:href><D:propstat><D:prop>"
      "<D:resourcetype><D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
      "</D:response>";
  for (long i = 0; i < n; ++i) {
    char entry[512];
    std::snprintf(entry, sizeof entry,
                  "<D:response><D:href>/copy/f%07ld.bin</D:href><D:propstat><D:prop><D:resourcetype/>"
                  "<D:getcontentlength>%ld</D:getcontentlength><D:getlastmodified>Fri, 01 Jan 2027 10:00:00 GMT"
                  "</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>",
                  i, 1024 + i % 15000);
    out += entry;
    if (out.size() > 256 * 1024) {
      if (!SendAll(fd, out)) break;
      out.clear();
    }
  }
  out += "</D:multistatus>";
  SendAll(fd, out);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: listing_bench N\n");
    return 2;
  }
  const long n = std::strtol(argv[1], nullptr, 10);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::thread server([&] { Serve(listener, n); });

  // Everything the walk needs that does not grow with the entries (libcurl,
  // a session, the threads) is in place before the first peak is read.
  halvo::remote::WebDavReader reader(url);
  const long before = PeakKiB();
  long seen = 0;
  int64_t bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  auto walked = reader.Walk(halvo::Context::Background(), "/copy", [&](const halvo::remote::RemoteFile& f) {
    ++seen;
    bytes += f.size;
    return halvo::Result<void>();
  });
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  server.join();
  ::close(listener);
  if (!walked) {
    std::fprintf(stderr, "walk: %s\n", walked.error().text().c_str());
    return 1;
  }
  const long after = PeakKiB();
  std::printf("entries %ld walk_ms %.0f peak_before_kib %ld peak_after_kib %ld bytes_per_entry %.2f\n", seen, ms, before,
              after, n > 0 ? (after - before) * 1024.0 / static_cast<double>(n) : 0.0);
  return seen == n ? 0 : 1;
}
