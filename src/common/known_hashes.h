// What a scan may know of a folder's files from an earlier scan: FileSizes
// and FileHashes, or FileSizesSettlingHashes and HashFilesToRead, consult it
// so that a file unchanged since is not read again.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace halvo {

// Both walks call it from their worker threads at once: implementations are
// thread-safe. Paths are relative to the walked folder.
class KnownHashes {
 public:
  virtual ~KnownHashes() = default;

  // FileSizes: the status of a file (links followed) from which its size was
  // taken.
  virtual void Seen(std::string_view relativePath, const struct stat& st) = 0;

  // FileHashes, before reading a file: true with its hash in `hash` when the
  // file need not be read.
  virtual bool Known(std::string_view relativePath, std::string& hash) = 0;

  // FileSizesSettlingHashes, for a few files at a time: Seen and then Known
  // for each, as one call, which sets `known` and `hash` of each. A scan
  // uses either this or Seen and Known, not both.
  struct Sighting {
    std::string_view relativePath;
    struct stat st;
    bool known = false;
    std::string hash;
  };
  virtual void SeenKnown(Sighting* files, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      Seen(files[i].relativePath, files[i].st);
      files[i].known = Known(files[i].relativePath, files[i].hash);
    }
  }

  // FileHashes and HashFilesToRead, after reading a file whole: its hash, and its status taken
  // on the open file once the content was read.
  virtual void Hashed(std::string_view relativePath, std::string_view hash, const struct stat& st) = 0;

  // HashFilesToRead, for a few files at a time: Hashed for each, as one call.
  struct Reading {
    std::string_view relativePath;
    std::string_view hash;
    struct stat st;
  };
  virtual void HashedAll(const Reading* files, size_t count) {
    for (size_t i = 0; i < count; ++i) Hashed(files[i].relativePath, files[i].hash, files[i].st);
  }
};

}  // namespace halvo
