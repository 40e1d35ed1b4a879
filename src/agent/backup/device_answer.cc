#include "agent/backup/device_answer.h"

#include <chrono>
#include <random>
#include <string_view>

#include "common/bounded_text.h"
#include "records/folder_backup.h"

namespace halvo {

std::string DeviceAnswerText(const std::string& body) {
  auto decoded = DecodeJSON<BaseResponse>(body);
  if (decoded && decoded->Message) return BoundedText(*decoded->Message);
  return BoundedText(body);
}

std::string RandomString(int n, bool onlyLetter) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr std::string_view kAll = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string_view alphabet = onlyLetter ? kLetters : kAll;
  auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  std::mt19937_64 rng(static_cast<uint64_t>(seed));
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (int i = 0; i < n; ++i) out += alphabet[pick(rng)];
  return out;
}

}  // namespace halvo
