/*
 * Keeps at most one recorded write and the list of calls waiting for its reply, both guarded by
 * one mutex. A write enters through begin, gathers progress through Events::emit, and is either
 * dropped or given a kept reply by reply_settled; await_reply then hands that reply to later
 * calls. State changes under the lock, while pushes to the outbound queue come after it is
 * released.
 */
#include "operation_record.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "copy/copy_records.h"

namespace vm::app {

void OperationRecord::begin(std::string_view kind, std::optional<std::string> request_id, std::uint64_t reply_id) {
  std::vector<std::uint64_t> answered;
  {
    std::lock_guard lock(mutex_);
    // Emptying the list under the lock lets no other thread answer the same calls again.
    answered = std::exchange(waiting_, {});
    write_ = Write{std::string(kind), std::move(request_id), reply_id, {}, false, false, {}, {}};
  }
  answer(answered, true, "null");
}

void OperationRecord::reply_settled(std::uint64_t reply_id, bool delivered, bool ok, std::string json) {
  std::vector<std::uint64_t> answered;
  {
    std::lock_guard lock(mutex_);
    if (!write_) return;
    // With handed {41, 42}, an undelivered 41 leaves {42} and the record stays; a delivered 42
    // then ends it. An id found in neither place changes nothing.
    if (write_->reply_id != reply_id) {
      // A kept reply handed to a page's call: taken once that call had a
      // page, else still kept for the next one.
      auto handed = std::find(write_->handed.begin(), write_->handed.end(), reply_id);
      if (handed == write_->handed.end()) return;
      write_->handed.erase(handed);
      if (delivered) write_.reset();
      return;
    }
    answered = std::exchange(waiting_, {});
    if (delivered) {
      write_.reset();
    } else {
      write_->replied = true;
      write_->ok = ok;
      write_->reply = json;
      // Set before the pushes below, so that the host's account of any of these calls finds its id
      // here.
      write_->handed = answered;
    }
  }
  if (delivered) answer(answered, true, "null");
  else answer(answered, ok, json);
}

std::string OperationRecord::state_json() {
  std::lock_guard lock(mutex_);
  if (!write_) return "null";
  vm::Json state = vm::Json::object();
  state["kind"] = write_->kind;
  state["requestId"] = write_->request_id ? vm::Json(*write_->request_id) : vm::Json();
  state["progress"] = write_->progress.empty() ? vm::Json() : vm::Json::parse(write_->progress, nullptr, false);
  return vm::to_compact_json(state);
}

void OperationRecord::await_reply(std::uint64_t reply_id) {
  bool ok = true;
  std::string json = "null";
  {
    std::lock_guard lock(mutex_);
    // Only a write still running makes the call wait; with no write, the defaults above answer it
    // with null.
    if (write_ && !write_->replied) {
      waiting_.push_back(reply_id);
      return;
    }
    if (write_) {
      ok = write_->ok;
      json = write_->reply;
      write_->handed.push_back(reply_id);
    }
  }
  outbound_.push_reply(reply_id, ok, std::move(json));
}

std::optional<WriteEnd> OperationRecord::kept_end() {
  std::lock_guard lock(mutex_);
  if (!write_ || !write_->replied) return std::nullopt;
  // Parsing without exceptions: a failed reply that is not valid JSON falls through to the last
  // branch and is told as its raw text.
  const vm::Json reply = vm::Json::parse(write_->reply, nullptr, false);
  WriteEnd end;
  end.succeeded = write_->ok;
  if (write_->ok) {
    if (reply.is_object() && reply.contains("verified") && reply.at("verified").is_boolean()) {
      end.verified = reply.at("verified").get<bool>();
    }
  } else if (reply.is_string()) {
    end.failure = reply.get<std::string>();
  } else if (reply.is_object() && reply.contains("message") && reply.at("message").is_string()) {
    // A failure that names its folder: {"message", "folder"}.
    end.failure = reply.at("message").get<std::string>();
  } else {
    end.failure = write_->reply;
  }
  return end;
}

// Outside the record's lock: a push may ring the host at once.
void OperationRecord::answer(const std::vector<std::uint64_t>& calls, bool ok, const std::string& json) {
  for (std::uint64_t call : calls) outbound_.push_reply(call, ok, json);
}

bool OperationRecord::Events::emit(std::string_view name, std::string json_payload) {
  if (name == copy::kPrepareProgressEvent) {
    std::lock_guard lock(record_.mutex_);
    // The payload is copied here because the queue takes the original below; without a recorded
    // write it is only passed on.
    if (record_.write_) record_.write_->progress = json_payload;
  }
  return record_.outbound_.emit(name, std::move(json_payload));
}

}  // namespace vm::app
