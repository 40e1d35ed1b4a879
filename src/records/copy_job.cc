/*
 * Carries a verify or restore job, its progress and its differences to JSON and back, along with
 * the request that asks for a restore. CopyJob is the outer record: nlohmann finds the overloads
 * for its progress and differences by type, so a change to either nested format changes the job's
 * too. Readers check for an object first; plain numbers, flags and containers go through
 * OrDefault, so a missing key replaces whatever a reused target held there.
 */
#include "records/copy_job.h"

#include "common/json/json.h"

namespace halvo {

using json::Read;
using json::ReadOptional;
using json::ReadText;
using json::RequireObject;
using json::WriteOptional;

namespace {

// Reads into a fresh optional, so the fallback is returned whenever the reader leaves it empty.
// Callers name T themselves: a literal 0 would deduce int, and {} could not be deduced at all.
template <typename T>
T OrDefault(const nlohmann::json& j, const char* key, T fallback) {
  std::optional<T> v;
  ReadOptional(j, key, v);
  return v.value_or(fallback);
}

}  // namespace

void to_json(nlohmann::json& j, const CopyDifference& d) {
  j = nlohmann::json::object();
  j["path"] = d.Path;
  j["kind"] = d.Kind;
  WriteOptional(j, "local_size", d.LocalSize);
  WriteOptional(j, "device_size", d.DeviceSize);
  WriteOptional(j, "message", d.Message);
}

void from_json(const nlohmann::json& j, CopyDifference& d) {
  RequireObject(j);
  ReadText(j, "path", d.Path);
  ReadText(j, "kind", d.Kind);
  ReadOptional(j, "local_size", d.LocalSize);
  ReadOptional(j, "device_size", d.DeviceSize);
  ReadOptional(j, "message", d.Message);
}

void to_json(nlohmann::json& j, const CopyJobProgress& p) {
  j = nlohmann::json::object();
  j["files_done"] = p.FilesDone;
  j["files_total"] = p.FilesTotal;
  j["bytes_done"] = p.BytesDone;
  j["bytes_total"] = p.BytesTotal;
  j["totals_known"] = p.TotalsKnown;
  j["elapsed_seconds"] = p.ElapsedSeconds;
}

void from_json(const nlohmann::json& j, CopyJobProgress& p) {
  RequireObject(j);
  p.FilesDone = OrDefault<int64_t>(j, "files_done", 0);
  p.FilesTotal = OrDefault<int64_t>(j, "files_total", 0);
  p.BytesDone = OrDefault<int64_t>(j, "bytes_done", 0);
  p.BytesTotal = OrDefault<int64_t>(j, "bytes_total", 0);
  p.TotalsKnown = OrDefault<bool>(j, "totals_known", false);
  p.ElapsedSeconds = OrDefault<double>(j, "elapsed_seconds", 0);
}

void to_json(nlohmann::json& j, const CopyJob& r) {
  j = nlohmann::json::object();
  j["id"] = r.ID;
  j["kind"] = r.Kind;
  j["client_folder_path"] = r.ClientFolderPath;
  j["state"] = r.State;
  WriteOptional(j, "device_path", r.DevicePath);
  // A verify always carries full, even when false, and a restore likewise carries overwrite; for
  // any other kind the key is left out and reads back as false.
  if (r.Kind == "verify") j["full"] = r.Full;
  WriteOptional(j, "target", r.Target);
  WriteOptional(j, "path", r.Path);
  if (r.Kind == "restore") j["overwrite"] = r.Overwrite;
  j["started_at"] = r.StartedAt;
  WriteOptional(j, "finished_at", r.FinishedAt);
  j["progress"] = r.Progress;
  // A map with text keys becomes an object, such as {"equal": 12, "missing": 1}.
  j["counts"] = r.Counts;
  j["differences"] = r.Differences;
  j["difference_count"] = r.DifferenceCount;
  WriteOptional(j, "matches", r.Matches);
  WriteOptional(j, "error", r.Error);
}

void from_json(const nlohmann::json& j, CopyJob& r) {
  RequireObject(j);
  ReadText(j, "id", r.ID);
  ReadText(j, "kind", r.Kind);
  ReadText(j, "client_folder_path", r.ClientFolderPath);
  ReadText(j, "state", r.State);
  ReadOptional(j, "device_path", r.DevicePath);
  r.Full = OrDefault<bool>(j, "full", false);
  ReadOptional(j, "target", r.Target);
  ReadOptional(j, "path", r.Path);
  r.Overwrite = OrDefault<bool>(j, "overwrite", false);
  r.StartedAt = OrDefault<int64_t>(j, "started_at", 0);
  ReadOptional(j, "finished_at", r.FinishedAt);
  // A missing progress gives zeros with TotalsKnown false; one that holds just files_done 3 gives
  // 3 and the defaults for the rest.
  r.Progress = OrDefault<CopyJobProgress>(j, "progress", {});
  r.Counts = OrDefault<std::map<std::string, int64_t>>(j, "counts", {});
  r.Differences = OrDefault<std::vector<CopyDifference>>(j, "differences", {});
  r.DifferenceCount = OrDefault<int64_t>(j, "difference_count", 0);
  ReadOptional(j, "matches", r.Matches);
  ReadOptional(j, "error", r.Error);
}

void to_json(nlohmann::json& j, const RestoreRequest& r) {
  j = nlohmann::json::object();
  j["client_folder_path"] = r.ClientFolderPath;
  j["target"] = r.Target;
  WriteOptional(j, "path", r.Path);
  j["overwrite"] = r.Overwrite;
}

void from_json(const nlohmann::json& j, RestoreRequest& r) {
  RequireObject(j);
  ReadText(j, "client_folder_path", r.ClientFolderPath);
  ReadText(j, "target", r.Target);
  ReadOptional(j, "path", r.Path);
  // A request that leaves overwrite out is read as one that does not ask for it.
  r.Overwrite = OrDefault<bool>(j, "overwrite", false);
}

}  // namespace halvo
