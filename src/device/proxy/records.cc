#include "device/proxy/records.h"

#include "common/bounded_text.h"

namespace halvo::proxy {

using json::ReadOptional;
using json::ReadText;
using json::RequireObject;

namespace {

// Writes a JSON object member by member, leaving out absent ones.
class ObjectWriter {
 public:
  // Opens the object at once, and no destructor closes it: Close() must be called once, after the
  // last member. The string is borrowed and must outlive the writer.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void Close() { out_ += '}'; }

  // Puts the comma before each member but the first, so skipped members leave no stray comma. With
  // a count of 3 and path "a" the text is {"backup_folder_count":3,"backup_folder_path":"a";
  // without the count the path comes first, with no comma. Callers must decide to skip before
  // calling this, as a key without a value is not JSON.
  void Key(const char* key) {
    if (!first_) out_ += ',';
    first_ = false;
    json::AppendString(out_, key);
    out_ += ':';
  }
  // A plain string is written even when empty, which is how the two paths always appear.
  void Text(const char* key, const std::string& v) {
    Key(key);
    json::AppendString(out_, v);
  }
  // `*v` is a std::string, so this calls the overload above and does not recurse.
  void Text(const char* key, const std::optional<std::string>& v) {
    if (v) Text(key, *v);
  }
  void Int(const char* key, const std::optional<int64_t>& v) {
    if (!v) return;
    Key(key);
    out_ += std::to_string(*v);
  }
  // Tests presence first and the value second, so a set false is written as false and not dropped.
  void Bool(const char* key, const std::optional<bool>& v) {
    if (!v) return;
    Key(key);
    out_ += *v ? "true" : "false";
  }
  // A map that is set but empty still gets its key; only an unset one is left out. `put` appends
  // one value, and the sorting is left to AppendSortedObject.
  template <typename M, typename Put>
  void Object(const char* key, const std::optional<M>& v, Put&& put) {
    if (!v) return;
    Key(key);
    json::AppendSortedObject(out_, *v, put);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void PutText(std::string& out, std::string_view v) { json::AppendString(out, v); }
void PutInt(std::string& out, int64_t v) { out += std::to_string(v); }

// The tree counterpart of ObjectWriter's skipping: an unset member creates no key, not even a null
// one.
template <typename T>
void Put(json::Value& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// The port is decimal text; a device that sends it as a JSON number is
// taken at its word too. The number's JSON text is kept, so the transfer
// judges it as it judges any port text (a fraction or "-1" is refused there).
void ReadTransferPort(const json::Value& j, std::optional<std::string>& out) {
  // For example, the number 8080 becomes the text "8080". A missing key, a string or any other
  // type falls through to the strict reader below.
  auto it = j.find("transfer_port");
  if (it != j.end() && it->is_number()) {
    out = it->dump();
    return;
  }
  ReadOptional(j, "transfer_port", out);
}

}  // namespace

// The order of these calls is the order of the keys in the text, so a new member belongs at its
// alphabetical place.
void AppendFolderBackup(std::string& out, const FolderBackup& b) {
  ObjectWriter w(out);
  w.Int("backup_folder_count", b.BackupFolderCount);
  w.Text("backup_folder_path", b.BackupFolderPath);
  w.Int("backup_folder_size", b.BackupFolderSize);
  w.Object("client_folder_file_hashes", b.ClientFolderFileHashes, PutText);
  w.Object("client_folder_file_sizes", b.ClientFolderFileSizes, PutInt);
  w.Object("client_folder_file_transfer_list", b.ClientFolderFileTransferList, PutText);
  w.Text("client_folder_path", b.ClientFolderPath);
  w.Text("client_id", b.ClientID);
  w.Text("client_name", b.ClientName);
  w.Text("client_type", b.ClientType);
  w.Bool("in_progress", b.InProgress);
  w.Bool("keep_history_copy", b.KeepHistoryCopy);
  w.Bool("last_backup_succeeded", b.LastBackupSucceeded);
  w.Int("last_backup_time", b.LastBackupTime);
  w.Text("transfer_port", b.TransferPort);
  w.Text("transfer_type", b.TransferType);
  w.Close();
}

std::string EncodeFolderBackup(const FolderBackup& b) {
  std::string out;
  // Only a size hint to avoid repeated growth: 1000 sizes and 1000 hashes reserve 256 + 2000 * 64
  // = 128256 bytes. The transfer list is not counted, and the string still grows if the estimate
  // is short.
  size_t entries = (b.ClientFolderFileSizes ? b.ClientFolderFileSizes->size() : 0) +
                   (b.ClientFolderFileHashes ? b.ClientFolderFileHashes->size() : 0);
  out.reserve(256 + entries * 64);
  AppendFolderBackup(out, b);
  return out;
}

// The two paths are plain strings and go through ReadText; the port has its own reader because it
// may arrive as a number.
void from_json(const json::Value& j, FolderBackup& b) {
  RequireObject(j);
  ReadOptional(j, "backup_folder_count", b.BackupFolderCount);
  ReadText(j, "backup_folder_path", b.BackupFolderPath);
  ReadOptional(j, "backup_folder_size", b.BackupFolderSize);
  ReadOptional(j, "client_folder_file_hashes", b.ClientFolderFileHashes);
  ReadOptional(j, "client_folder_file_sizes", b.ClientFolderFileSizes);
  ReadOptional(j, "client_folder_file_transfer_list", b.ClientFolderFileTransferList);
  ReadText(j, "client_folder_path", b.ClientFolderPath);
  ReadOptional(j, "client_id", b.ClientID);
  ReadOptional(j, "client_name", b.ClientName);
  ReadOptional(j, "client_type", b.ClientType);
  ReadOptional(j, "in_progress", b.InProgress);
  ReadOptional(j, "keep_history_copy", b.KeepHistoryCopy);
  ReadOptional(j, "last_backup_succeeded", b.LastBackupSucceeded);
  ReadOptional(j, "last_backup_time", b.LastBackupTime);
  ReadTransferPort(j, b.TransferPort);
  ReadOptional(j, "transfer_type", b.TransferType);
}

void from_json(const json::Value& j, BaseResponse& r) {
  RequireObject(j);
  ReadOptional(j, "message", r.Message);
}

void from_json(const json::Value& j, FolderBackupOK& r) {
  RequireObject(j);
  ReadOptional(j, "data", r.Data);
  ReadOptional(j, "message", r.Message);
}

Result<void> DecodeText(std::string_view text, FolderBackupOK& r) {
  // A position in this list is the `path` number the sink receives: 0 hashes, 1 sizes, 2 transfer
  // list. Reordering it means changing both lambdas.
  static const std::vector<std::vector<std::string>> kBigMaps = {
      {"data", "client_folder_file_hashes"}, {"data", "client_folder_file_sizes"},
      {"data", "client_folder_file_transfer_list"}};
  FileHashMap hashes;
  FileSizeMap sizes;
  FileTransferList list;
  json::MemberSink sink;
  // Starting from empty keeps entries of an earlier object at the same path from mixing with those
  // of a later one.
  sink.begin = [&](size_t path) {
    if (path == 0) hashes.clear();
    if (path == 1) sizes.clear();
    if (path == 2) list.clear();
  };
  // Anything but a plain, new entry of the right type is left to the plain
  // decoding, which reports it (or, for a repeated key, keeps the last).
  sink.take = [&](size_t path, std::string&& key, json::Value&& value) -> bool {
    // Sizes are the one map of integers. A value that Int64Of rejects, or a key already present,
    // returns false.
    if (path == 1) {
      std::optional<int64_t> size = json::Int64Of(value);
      if (!size) return false;
      return sizes.emplace(key, *size).second;
    }
    if (!value.is_string()) return false;
    return (path == 0 ? hashes : list).emplace(key, value.get_ref<const std::string&>()).second;
  };
  auto parsed = json::ParseDiverting(text, kBigMaps, sink);
  if (!parsed) return parsed.error();
  // No tree means the diversion was given up. The whole text is then decoded again the plain way,
  // what the local maps gathered is dropped, and `r` is assigned only on success.
  if (!*parsed) {
    auto whole = json::DecodeWhole<FolderBackupOK>(text);
    if (!whole) return whole.error();
    r = std::move(*whole);
    return Ok();
  }
  // Reading throws, while this function reports through Result, so both handlers convert to an
  // Error. `r` is filled in place here; use it only after success.
  try {
    json::Read(**parsed, r);
  } catch (const json::DecodeError& e) {
    return Error(std::string("decode JSON: ") + e.what());
  } catch (const std::exception& e) {
    return Error("decode JSON: " + BoundedText(e.what()));
  }
  // The maps are moved in only where the decoded record has the member, so one absent from the
  // answer stays unset and does not turn into an empty map.
  if (r.Data) {
    if (r.Data->ClientFolderFileHashes) *r.Data->ClientFolderFileHashes = std::move(hashes);
    if (r.Data->ClientFolderFileSizes) *r.Data->ClientFolderFileSizes = std::move(sizes);
    if (r.Data->ClientFolderFileTransferList) *r.Data->ClientFolderFileTransferList = std::move(list);
  }
  return Ok();
}

void from_json(const json::Value& j, FolderBackupsOK& r) {
  RequireObject(j);
  ReadOptional(j, "data", r.Data);
  ReadOptional(j, "message", r.Message);
}

void from_json(const json::Value& j, AllFolderBackupsOK& r) {
  RequireObject(j);
  ReadOptional(j, "data", r.Data);
  ReadOptional(j, "message", r.Message);
}

// The time is kept as text; ReadOptionalTime is used in place of the ordinary text reader.
void from_json(const json::Value& j, Heartbeat& r) {
  RequireObject(j);
  json::ReadOptionalTime(j, "last_heartbeat", r.LastHeartbeat);
}

void from_json(const json::Value& j, HeartbeatOK& r) {
  RequireObject(j);
  ReadOptional(j, "data", r.Data);
  ReadOptional(j, "message", r.Message);
}

// Starts from a fresh object, so earlier content of `j` is lost. The paths are assigned directly
// and therefore appear even when empty.
void to_json(json::Value& j, const FolderBackup& b) {
  j = json::Value::object();
  Put(j, "backup_folder_count", b.BackupFolderCount);
  j["backup_folder_path"] = b.BackupFolderPath;
  Put(j, "backup_folder_size", b.BackupFolderSize);
  Put(j, "client_folder_file_hashes", b.ClientFolderFileHashes);
  Put(j, "client_folder_file_sizes", b.ClientFolderFileSizes);
  Put(j, "client_folder_file_transfer_list", b.ClientFolderFileTransferList);
  j["client_folder_path"] = b.ClientFolderPath;
  Put(j, "client_id", b.ClientID);
  Put(j, "client_name", b.ClientName);
  Put(j, "client_type", b.ClientType);
  Put(j, "in_progress", b.InProgress);
  Put(j, "keep_history_copy", b.KeepHistoryCopy);
  Put(j, "last_backup_succeeded", b.LastBackupSucceeded);
  Put(j, "last_backup_time", b.LastBackupTime);
  Put(j, "transfer_port", b.TransferPort);
  Put(j, "transfer_type", b.TransferType);
}

void to_json(json::Value& j, const BaseResponse& r) {
  j = json::Value::object();
  Put(j, "message", r.Message);
}

}  // namespace halvo::proxy
