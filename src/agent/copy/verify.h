// Verify: the device's copy of a folder against the folder as the agent
// last scanned it (its hash cache: every file with its size and the XXH64
// that was sent to the device).
//
// The quick check lists the copy and compares names and sizes: a file
// missing on the device, one of another size, one only on the device (gone
// or renamed locally since), and equal ones. The full check also reads back
// every file whose size is equal, `readers` at once, and compares its XXH64
// with the hash that was sent. Reads only: nothing on the device or in the
// folder's state changes.
#pragma once

#include "agent/backup/hash_cache.h"
#include "agent/copy/device_copy.h"
#include "agent/copy/job_report.h"
#include "common/context.h"
#include "common/result.h"

namespace halvo::copy {

struct VerifyInputs {
  DeviceCopy copy;
  const HashCache* lastScan = nullptr;  // loaded, outside a scan
  bool full = false;
  int readers = 4;
};

// Every finding goes to `report`; the error is why the check could not be
// made (the listing failed, ctx ended).
Result<void> VerifyCopy(const Context& ctx, const VerifyInputs& in, JobReport& report);

}  // namespace halvo::copy
