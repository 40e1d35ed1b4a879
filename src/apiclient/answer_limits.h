// How many answer bytes a device call takes. libcurl decodes compressed
// answers on the way in, so a small gzip answer can stand for gigabytes:
// each kind of call is given a limit that fits what its answer carries, and
// the transfer stops as soon as the decoded answer passes it.
//
// The device clients set the limit of every request they build; a caller
// that knows better can change it with the request editor below.
#pragma once

#include <cstddef>

#include "apiclient/client_base.h"
#include "apiclient/http.h"
#include "common/result.h"

namespace halvo::apiclient {

// One record or a message: device info, an event publication, a type
// registration, a heartbeat, a completion report, a preparation.
inline constexpr size_t kRecordAnswerBytes = size_t{1} << 20;
// The largest answer of all (the folder table, a server check of a big
// folder): the sender's own limit.
inline constexpr size_t kMaxAnswerBytes = size_t{256} << 20;

// The limit of an answer that lists files of an inventory the request sent
// (`requestBytes` long): it may name every file sent, each with a
// destination path of up to a system path's length, and repeat the request;
// never more than kMaxAnswerBytes.
size_t InventoryAnswerBytes(size_t requestBytes);

// `req` with its answer limit set to `bytes`; an error passes unchanged.
Result<HttpRequest> LimitAnswer(Result<HttpRequest> req, size_t bytes);

// A request editor that sets the answer limit of the call to `bytes`.
RequestEditorFn WithAnswerLimit(size_t bytes);

}  // namespace halvo::apiclient
