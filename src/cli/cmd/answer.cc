#include "cli/cmd/answer.h"

#include <fmt/printf.h>

#include "records/folder_backup.h"

namespace halvo::cli {

Error FailedAnswer(const std::string& status, const std::string& body) {
  // An object without a message says nothing more than its raw text does.
  auto decoded = DecodeJSON<BaseResponse>(body);
  const std::string& detail = (decoded && decoded->Message) ? *decoded->Message : body;
  return Error(fmt::sprintf("%s - %s", status, detail));
}

}  // namespace halvo::cli
