// The listed type of a directory entry from its d_type, shared by both
// directory readers.
#pragma once

#include <dirent.h>

#include "common/platform/dir_read.h"

namespace halvo::platform {

inline ListedType ListedTypeOf(unsigned char dtype) {
  switch (dtype) {
    case DT_DIR: return ListedType::kDirectory;
    case DT_REG: return ListedType::kRegular;
    case DT_LNK: return ListedType::kSymlink;
    case DT_UNKNOWN: return ListedType::kUnknown;
    default: return ListedType::kOther;
  }
}

}  // namespace halvo::platform
