// Bounded concurrent walks over a folder's regular files, and the listing of
// a folder's directories.
//
// Every function here may be called from any thread at the same time. A walk
// runs on the calling thread and on helper threads it starts and joins
// before it returns: whichever of them is free advances the walk to the next
// file under a lock and processes that file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/inventory.h"
#include "common/known_hashes.h"
#include "common/result.h"
#include "common/tree_walk.h"

namespace halvo {

// Runs on a worker thread for one regular file; `path` is entry.path.
using FileProcessor = std::function<Result<void>(const std::string& path, const DirEntry& entry)>;

// Walks `folderPath` (see TreeWalker: depth first, names in byte order, no
// links followed, hidden entries included) and runs `processor` on every
// regular file, at most `maxConcurrency` (values below 1 count as 1) at once;
// the walk moves on only when a worker is free, so it is never more than that
// many files ahead of the finished ones. With 1, files are processed one
// after another in walk order on the calling thread.
//
// A folder that cannot be examined or a directory that cannot be read gets a
// "Skipping %s due to error: %v" line on standard error and is left out; a
// processor error gets an "Error processing file %s: %v" line there. Neither
// is returned. Returns the context's error when it is done before a file is
// started, or the error of an entry whose type could not be found. Returns
// only after every started processor has finished.
Result<void> processFilesConcurrently(const Context& ctx, const std::string& folderPath, int maxConcurrency,
                                      const FileProcessor& processor);

// The size (links followed) of every regular file under `folderPath`, keyed by
// relative path. `callback`, when set, gets each file's path just before the
// file is looked at, on a worker thread. `out` holds what was found also when
// an error is returned. What `filter` leaves out is not walked (see
// TreeWalker). `known`, when set, is told each file's status.
Result<void> FileSizes(const Context& ctx, const std::string& folderPath, int maxConcurrency,
                       const std::function<void(const std::string&)>& callback, FileSizeMap& out,
                       const WalkFilter* filter = nullptr, KnownHashes* known = nullptr);

// The same with the XXHash of each file. `callback` also runs for a file
// whose hashing then fails, and for a file whose hash `known` gives, which
// is then not read.
Result<void> FileHashes(const Context& ctx, const std::string& folderPath, int maxConcurrency,
                        const std::function<void(const std::string&)>& callback, FileHashMap& out,
                        const WalkFilter* filter = nullptr, KnownHashes* known = nullptr);

// The files a scan still has to read once its one walk is over: indices
// into the sizes the walk found (FileSizeMap::key), in about walk order.
using FilesToRead = std::vector<uint32_t>;

// A scan's one walk: the size of every regular file, as FileSizes gives it,
// and at once, for each file, `known` told its status and asked for its hash
// (KnownHashes::SeenKnown). A hash `known` gives goes to `hashes`; every
// other file (all of them without `known`) to `toRead`, for
// HashFilesToRead. No file is read. `callback`, `filter` and what `sizes`
// holds on an error as for FileSizes.
Result<void> FileSizesSettlingHashes(const Context& ctx, const std::string& folderPath, int maxConcurrency,
                                     const std::function<void(const std::string&)>& callback, FileSizeMap& sizes,
                                     FileHashMap& hashes, FilesToRead& toRead, const WalkFilter* filter = nullptr,
                                     KnownHashes* known = nullptr);

// Reads the files `toRead` names (their keys in `sizes`, paths below
// `folderPath`, none of them in `out` yet: the ones the settling walk left
// to read) and adds their XXHash to `out`, at most `maxConcurrency` at
// once, in that order, without listing a directory: each file's directory
// is opened from the folder element by element, never through a symbolic
// link, and the file in it without following one. `known`, when set, learns
// each hash as in FileHashes. `callback` runs for each file just before it
// is read, also when that then fails. A file that cannot be read (gone
// since, or no longer a regular file) gets the walk's "Error processing
// file %s: %v" line on standard error and is left out; a folder that cannot
// be opened any more, its "Skipping %s due to error: %v" line. Returns the
// context's error when it is done before the last file is started.
Result<void> HashFilesToRead(const Context& ctx, const std::string& folderPath, int maxConcurrency,
                             const std::function<void(const std::string&)>& callback, const FileSizeMap& sizes,
                             const FilesToRead& toRead, FileHashMap& out, KnownHashes* known = nullptr);

// `path` with the clean form of `folderPath` taken off its front, then every
// leading "/" and "\" removed.
std::string RelativePath(const std::string& folderPath, const std::string& path);

// Every directory of every folder in `paths` that exists and is a directory
// when links are followed (others are dropped), in clean form: folder by
// folder, each folder first and then its subdirectories depth first in name
// order. The trees are walked without following links, so a folder that is a
// link contributes nothing. Any error of a walk ends the call with that error.
// `filterFor`, when set, gives the filter of each folder (or null): the
// directories it leaves out are neither listed nor walked.
using WalkFilterSource = std::function<std::shared_ptr<const WalkFilter>(const std::string& folder)>;
Result<std::vector<std::string>> ListAllPaths(const std::vector<std::string>& paths,
                                              const WalkFilterSource& filterFor = nullptr);

}  // namespace halvo
