#pragma once
// The daemon's fault hooks, for tests only (the shipped daemon has none):
//
//   POST /admin/inject  {"method", "code", "retryAfter"?, "times"?, "device"?, "zone"?}
//   POST /admin/drop    {"method", "times"?, "device"?}
//   POST /admin/account {"device", "status"}
//   POST /admin/offline {"device", "offline"}
//   POST /admin/hold, /admin/release
//   POST /admin/expire  {"user", "zone"?} zone tokens, or {"user", "database": true}
//   POST /admin/batch-limit {"limit"}
//   GET  /admin/log     the request log

#include "CloudServer/Daemon.h"

namespace CloudKit {

void addFaultHooks(CloudDaemon& daemon);

}  // namespace CloudKit
