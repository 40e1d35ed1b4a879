#include "agent/runtime/agent_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/errno_error.h"
#include "common/unique_fd.h"

namespace halvo {

namespace {

// The agent's own file, read without following a link and without waiting
// on something that is not a regular file (a FIFO put in its place).
Result<std::string> ReadStateFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return Error("no state file", Error::Kind::kNotFound);
    return ErrnoError("open " + path, errno);
  }
  struct stat st {};
  Result<std::string> out = Error("");
  if (::fstat(fd.get(), &st) != 0) {
    out = ErrnoError("stat " + path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    out = Error(path + ": not a regular file");
  } else if (static_cast<size_t>(st.st_size) > AgentState::kLargestFile) {
    out = Error(path + ": larger than " + std::to_string(AgentState::kLargestFile) + " bytes");
  } else {
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    out = std::move(text);
  }
  return out;
}

}  // namespace

AgentState::AgentState(std::string path, nlohmann::json sections) : path_(std::move(path)) {
  table_.With([&](Table& t) { t.sections = std::move(sections); });
}

std::shared_ptr<AgentState> AgentState::InMemory() {
  return std::shared_ptr<AgentState>(new AgentState("", nlohmann::json::object()));
}

std::shared_ptr<AgentState> AgentState::Open(const std::string& configFolder, std::string* warning) {
  if (configFolder.empty()) return InMemory();
  const std::string path = (std::filesystem::path(configFolder) / kFileName).string();
  nlohmann::json sections = nlohmann::json::object();
  auto text = ReadStateFile(path);
  std::string problem;
  if (text) {
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_object()) {
      sections = std::move(parsed);
    } else {
      problem = path + ": not a JSON object";
    }
  } else if (!text.error().Is(Error::Kind::kNotFound)) {
    problem = text.error().text();
  }
  if (!problem.empty()) {
    std::error_code ec;
    std::filesystem::rename(path, path + ".bad", ec);
    if (warning) *warning = problem + (ec ? "; the agent's state starts empty" : "; kept as " + path + ".bad, the agent's state starts empty");
  }
  return std::shared_ptr<AgentState>(new AgentState(path, std::move(sections)));
}

std::optional<nlohmann::json> AgentState::Section(const std::string& name) const {
  return table_.With([&](const Table& t) -> std::optional<nlohmann::json> {
    auto it = t.sections.find(name);
    if (it == t.sections.end()) return std::nullopt;
    return *it;
  });
}

Result<void> AgentState::SetSection(const std::string& name, nlohmann::json value) {
  std::string text;
  uint64_t version = 0;
  bool changed = table_.With([&](Table& t) {
    auto it = t.sections.find(name);
    if (value.is_null()) {
      if (it == t.sections.end()) return false;
      t.sections.erase(it);
    } else {
      if (it != t.sections.end() && *it == value) return false;
      t.sections[name] = std::move(value);
    }
    version = ++t.version;
    if (!path_.empty()) text = t.sections.dump(2) + "\n";
    return true;
  });
  if (!changed || path_.empty()) return Ok();
  std::lock_guard lock(saveMu_);
  // A later change saved first already holds this one.
  if (version <= savedVersion_) return lastSave_;
  savedVersion_ = version;
  lastSave_ = WriteFileAtomically(path_, text);
  if (!lastSave_) lastSave_ = lastSave_.error().Wrap("save the agent's state");
  return lastSave_;
}

}  // namespace halvo
