// What the sync engine's sources share (SyncEngine.cpp: making and persistent
// state; SyncEngineStart.cpp: start-up, zones and subscription;
// SyncEngineFetch.cpp: pulls; SyncEnginePush.cpp: pushes). Private to this
// folder; not part of the Nimbus interface.
#pragma once

#include "Nimbus/ErrorHandler.h"
#include "Nimbus/Keys.h"
#include "Nimbus/Nimbus.h"
#include "Nimbus/SyncEngine.h"
#include "Nimbus/SyncObject.h"
#include "Platform/Foundation/Dispatch.h"

namespace Nimbus {

using namespace CloudKit;
using Kind = ErrorHandler::OperationResult::Kind;
using Reason = ErrorHandler::FailReason;

}  // namespace Nimbus
