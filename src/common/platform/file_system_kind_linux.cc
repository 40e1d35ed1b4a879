#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/platform/file_system_kind.h"

namespace halvo::platform {

namespace {

struct Kind {
  unsigned long magic;
  const char* name;
};

// Magic numbers the kernel headers name, and the few they leave out.
constexpr unsigned long kMqueueMagic = 0x19800202;
constexpr unsigned long kBinfmtMagic = 0x42494e4d;
constexpr unsigned long kConfigfsMagic = 0x62656570;
constexpr unsigned long kFusectlMagic = 0x65735543;
constexpr unsigned long kRpcPipefsMagic = 0x67596969;
constexpr unsigned long kNsfsMagic = 0x6e736673;

constexpr Kind kPseudo[] = {
    {PROC_SUPER_MAGIC, "proc"},      {SYSFS_MAGIC, "sysfs"},         {DEVPTS_SUPER_MAGIC, "devpts"},
    {CGROUP_SUPER_MAGIC, "cgroup"},  {CGROUP2_SUPER_MAGIC, "cgroup2"},     {SECURITYFS_MAGIC, "securityfs"},
    {DEBUGFS_MAGIC, "debugfs"},      {TRACEFS_MAGIC, "tracefs"},     {BPF_FS_MAGIC, "bpf"},
    {PSTOREFS_MAGIC, "pstore"},      {kBinfmtMagic, "binfmt_misc"},  {kConfigfsMagic, "configfs"},
    {kFusectlMagic, "fusectl"},      {EFIVARFS_MAGIC, "efivarfs"},   {SELINUX_MAGIC, "selinuxfs"},
    {SMACK_MAGIC, "smackfs"},        {kMqueueMagic, "mqueue"},       {HUGETLBFS_MAGIC, "hugetlbfs"},
    {kRpcPipefsMagic, "rpc_pipefs"}, {kNsfsMagic, "nsfs"},
};

// devtmpfs is a tmpfs inside and shares its magic number: only the mount
// table tells /dev from a tmpfs of files, by the device number it mounts.
bool IsDevtmpfs(int dirFd) {
  struct stat st {};
  if (::fstat(dirFd, &st) != 0) return false;
  FILE* table = std::fopen("/proc/self/mountinfo", "re");
  if (!table) return false;
  char line[4096];
  char device[32];
  std::snprintf(device, sizeof device, " %u:%u ", major(st.st_dev), minor(st.st_dev));
  bool found = false;
  while (!found && std::fgets(line, sizeof line, table)) {
    std::string_view l(line);
    // "<id> <parent> <major:minor> <root> <mount point> <options> ... - <type> <source> <options>"
    if (l.find(device) == std::string_view::npos) continue;
    size_t dash = l.find(" - ");
    found = dash != std::string_view::npos && l.substr(dash + 3).starts_with("devtmpfs ");
  }
  std::fclose(table);
  return found;
}

}  // namespace

std::optional<std::string> PseudoFileSystemOf(int dirFd) {
  struct statfs fs {};
  if (::fstatfs(dirFd, &fs) != 0) return std::nullopt;
  const auto magic = static_cast<unsigned long>(fs.f_type);
  for (const Kind& k : kPseudo) {
    if (k.magic == magic) return std::string(k.name);
  }
  if (magic == TMPFS_MAGIC && IsDevtmpfs(dirFd)) return std::string("devtmpfs");
  return std::nullopt;
}

}  // namespace halvo::platform
