#pragma once
// The strict-reader tables of the records, shared by the record and the
// event readers so that a fingerprint is accepted by the same rules in both.

#include "maintenance/journal/strict_json.h"

namespace vm::maintenance::schemas {

const strict_json::Schema& identity();
const strict_json::Schema& fingerprint();
const strict_json::Schema& entry();
const strict_json::Schema& record();
const strict_json::Schema& owner();

}  // namespace vm::maintenance::schemas
